// SPDX-License-Identifier: GPL-3.0-or-later
// Holds no code: the targets built from it only build the precompiled headers that the tests of one kind
// reuse (tests/CMakeLists.txt, qel_test_reuse_pch).
