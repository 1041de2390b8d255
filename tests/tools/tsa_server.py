# A stand-in RFC 3161 time-stamp server for the release signing test: answers each POSTed
# time-stamp query with "openssl ts -reply", signed with the TSA certificate and key in the
# folder given as its argument (tsa.cnf, tsa.pem, tsa.key, ca.pem). Prints its port.
import http.server, subprocess, sys, tempfile, os
here = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as d:
            q, r = os.path.join(d, "q"), os.path.join(d, "r")
            open(q, "wb").write(body)
            ok = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(here, "tsa.cnf"), "-queryfile", q,
                                 "-signer", os.path.join(here, "tsa.pem"), "-inkey", os.path.join(here, "tsa.key"),
                                 "-chain", os.path.join(here, "ca.pem"), "-out", r], capture_output=True).returncode == 0
            reply = open(r, "rb").read() if ok else b""
        self.send_response(200 if ok else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
