#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {

// A time-stamp authority for the tests: tests/support/tsa-server (`openssl ts -reply` behind a
// little HTTP server on 127.0.0.1) under a CA made with openssl for the object's lifetime: the
// CA, the authority's certificate (timeStamping, critical) and an HTTPS certificate for
// 127.0.0.1, all with P-256 keys; besides, for tokens no verifier should accept, certificates
// under the same CA without the timeStamping usage ("tsa-no-usage") and with it not critical
// ("tsa-not-critical"), the authority's own key and name issued again ("tsa-twin"), and a root
// that issued none of them ("other-ca").
class TimeStampAuthority {
public:
    TimeStampAuthority();

    // Starts the server with tsa-server's `options` (such as {"--misbehave", "refuse"}), over
    // HTTPS with `tls`, stopping one started before; returns its base URL
    // ("http://127.0.0.1:port"), empty when it did not start.
    std::string start(std::vector<std::string> options = {}, bool tls = false);
    void stop() { server_.reset(); }

    // A file of the CA's folder: "ca.pem", "tsa.pem", "server.pem", the others above, their keys;
    // the roots in DER as well ("ca.der", "other-ca.der").
    std::filesystem::path file(const std::string& name) const { return pki_.path() / name; }
    std::filesystem::path ca() const { return file("ca.pem"); }

    // `openssl ts -verify` of `token` (DER) over the SHA-256 `imprint`, trusting the CA alone:
    // empty when it verifies, else the exit status and what openssl printed.
    std::string verify(const std::vector<std::uint8_t>& token,
                       const std::vector<std::uint8_t>& imprint) const;

private:
    void issue(const std::string& name, const std::string& subject, const std::string& section,
               const std::string& serial) const;

    TempDir pki_;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace chancela::test
