// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SipWiring.h"

#include <gtest/gtest.h>

namespace {

// Each case lists, in order, the index in stations of every panel whose address or number appears
// whole in the text; the empty station never matches, and one text can name two panels.
TEST(SipWiring, AcceptedCallNamesTheRightPanels)
{
    const std::vector<StationIdentity> stations = {
        {"127.0.0.25", "101"}, {"127.0.0.250", "102"}, {"", ""}, {"door", "1020"}};
    struct Case
    {
        QByteArray text;
        std::vector<int> panels;
    };
    const Case cases[] = {
        {"Receiving new incoming call from <sip:102@127.0.0.250:5060>, assigned id 1", {1}},
        {"Receiving new incoming call from <sip:101@127.0.0.25>, assigned id 12", {0}},
        {"Receiving new incoming call from \"Gate\" <sip:1020@127.0.0.1:5062>, assigned id 3", {3}},
        {"linphonec> Receiving new incoming call from sip:door@127.0.0.1, assigned id 100", {3}},
        {"Receiving new incoming call from sip:doorbell@127.0.0.1, assigned id 2", {}},
        {"call from 127.0.0.250.1", {}},
        {"sip:101@127.0.0.250", {0, 1}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PanelsNamedInCall(c.text, stations), c.panels) << c.text.constData();
}

TEST(SipWiring, WholeTokenRules)
{
    // A digit next to the match on either side breaks it, while '<', '>' or a trailing '.' do not;
    // an empty needle never matches.
    EXPECT_TRUE(ContainsAsWhole("<sip:127.0.0.1>", "127.0.0.1"));
    EXPECT_TRUE(ContainsAsWhole("127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(ContainsAsWhole("x 127.0.0.1.", "127.0.0.1"));
    EXPECT_FALSE(ContainsAsWhole("127.0.0.10", "127.0.0.1"));
    EXPECT_FALSE(ContainsAsWhole("227.0.0.1", "27.0.0.1"));
    EXPECT_FALSE(ContainsAsWhole("x", ""));
    EXPECT_TRUE(ContainsAsWhole("127.0.0.10 and 127.0.0.1>", "127.0.0.1")); // a later whole occurrence
    EXPECT_FALSE(ContainsAsWhole("Door", "door"));                          // case-sensitive
}

TEST(SipWiring, RegisterCommandKeepsSeparatorsOfEmptyFields)
{
    // The fields are joined with single spaces and no quoting, so empty fields still leave their
    // separators: four empty fields give "register sip:@" followed by two spaces.
    EXPECT_EQ(RegisterCommand("101", "127.0.0.1:5070", "127.0.0.1:5070", "secret"),
              QByteArray("register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret"));
    EXPECT_EQ(RegisterCommand("", "", "", ""), QByteArray("register sip:@  "));
}

} // namespace
