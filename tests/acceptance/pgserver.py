# SPDX-License-Identifier: GPL-3.0-or-later
"""A PostgreSQL server of the test's own: initdb into a temporary folder and pg_ctl, run as the unprivileged
user "nobody" (PostgreSQL refuses root), listening on 127.0.0.1 at a free port with its unix socket in that
folder. The superuser has a password with characters that must be percent-encoded in a URL.

With tls=True the server also speaks TLS, with a certificate for "localhost" (only) signed by a CA the server
makes for itself (ca_file); other_ca_file is a CA that signed nothing of it.

Also runnable: `python3 pgserver.py COMMAND...` starts a server with TLS, runs the command with QEL_TEST_PG_URL
set to the server's URL and QEL_TEST_PG_CA / QEL_TEST_PG_OTHER_CA to the two CAs, stops the server and exits
with the command's status (the CTest of the PostgreSQL backend).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.parse

PG_BIN = os.environ.get("QEL_PG_BIN", "/usr/lib/postgresql/15/bin")
NOBODY = 65534
USER = "qel"
PASSWORD = "s3cr:t@p/ss%w0rd"
DATABASE = "qelhistory"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def _make_ca(folder, name):
    """A self-signed CA (EC P-256, two days) as <name>.crt and <name>.key in folder."""
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj", f"/CN=QELPanel test {name}",
             cwd=folder)
    return os.path.join(folder, f"{name}.crt")


class PgServer:
    def __init__(self, tls=False):
        self.ca_file = self.other_ca_file = None
        self.dir = tempfile.mkdtemp(prefix="qelpg-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.sockets = os.path.join(self.dir, "sockets")
        os.makedirs(self.sockets)
        self.logfile = os.path.join(self.dir, "postgresql.log")
        self.port = _free_port()
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        for path in (self.dir, self.sockets, pwfile):
            os.chown(path, NOBODY, NOBODY)
        self._as_nobody([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-U", USER, "--pwfile", pwfile,
                         "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"], 120)
        os.unlink(pwfile)
        if tls:
            self._make_tls()
        self.start()
        self.sql(f"CREATE DATABASE {DATABASE}", database="postgres")

    def _make_tls(self):
        certs = os.path.join(self.dir, "certs")
        os.makedirs(certs)
        self.ca_file = _make_ca(certs, "ca")
        self.other_ca_file = _make_ca(certs, "other-ca")
        with open(os.path.join(certs, "server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=certs)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.crt", "-days", "2", "-extfile", "server.ext", cwd=certs)
        for name in ("server.crt", "server.key"):
            shutil.copy(os.path.join(certs, name), os.path.join(self.data, name))
            os.chown(os.path.join(self.data, name), NOBODY, NOBODY)
            os.chmod(os.path.join(self.data, name), 0o600)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n")

    @property
    def url(self):
        return (f"postgresql://{USER}:{urllib.parse.quote(PASSWORD, safe='')}@127.0.0.1:{self.port}/{DATABASE}")

    def _as_nobody(self, cmd, timeout, check=True):
        r = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd],
                           capture_output=True, text=True, timeout=timeout, cwd=self.dir)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: {r.returncode}\n{r.stdout}\n{r.stderr}")
        return r

    def start(self):
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.sockets} -c fsync=off "
                   f"-c full_page_writes=off -c synchronous_commit=off")
        self._as_nobody([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.logfile, "-o", options,
                         "-w", "-t", "60", "start"], 90)

    def stop(self):
        self._as_nobody([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "-t", "60",
                         "stop"], 90, check=False)

    def sql(self, statement, database=DATABASE):
        """Runs one statement with psql; the rows as lists of fields."""
        env = dict(os.environ, PGPASSWORD=PASSWORD)
        r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", USER, "-d", database,
                            "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", statement],
                           capture_output=True, text=True, timeout=30, env=env)
        if r.returncode != 0:
            raise RuntimeError(f"psql {statement}: {r.stderr}")
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    server = PgServer(tls=True)
    try:
        status = subprocess.run(sys.argv[1:], env=dict(os.environ, QEL_TEST_PG_URL=server.url,
                                                       QEL_TEST_PG_CA=server.ca_file,
                                                       QEL_TEST_PG_OTHER_CA=server.other_ca_file)).returncode
    finally:
        server.close()
    sys.exit(status)
