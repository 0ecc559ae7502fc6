#include "support/time_stamp_authority.hpp"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "comum/hex.hpp"
#include "support/eventually.hpp"

namespace chancela::test {
namespace {

using namespace std::chrono_literals;

// Extensions of the CA's certificates.
constexpr const char* openssl_config = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = CA de teste
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa_no_usage]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa_not_critical]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical, CA:false
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
)";

void run_openssl(const std::vector<std::string>& args) {
    ChildProcess openssl(CHANCELA_OPENSSL, args);
    if (openssl.wait(30s) != 0) {
        throw std::runtime_error("openssl failed: " + openssl.err());
    }
}

} // namespace

TimeStampAuthority::TimeStampAuthority() {
    write_file(file("openssl.cnf"), openssl_config);
    run_openssl({"req", "-x509", "-config", file("openssl.cnf"), "-extensions", "ca", "-newkey",
                 "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", file("ca.key"),
                 "-out", file("ca.pem"), "-days", "2"});
    issue("tsa", "/CN=Autoridade de carimbo de teste", "tsa", "2");
    issue("server", "/CN=127.0.0.1", "server", "3");
    issue("tsa-no-usage", "/CN=Autoridade sem uso de carimbo", "tsa_no_usage", "4");
    issue("tsa-not-critical", "/CN=Autoridade de uso nao critico", "tsa_not_critical", "5");
    // The authority's key and name, issued again with the same serial number: another
    // certificate that an ESS identifier can name in place of tsa.pem.
    run_openssl({"x509", "-req", "-in", file("tsa.csr"), "-CA", file("ca.pem"), "-CAkey",
                 file("ca.key"), "-set_serial", "2", "-days", "3", "-extfile", file("openssl.cnf"),
                 "-extensions", "tsa", "-out", file("tsa-twin.pem")});
    // A root that issued none of these.
    run_openssl({"req", "-x509", "-config", file("openssl.cnf"), "-extensions", "ca", "-newkey",
                 "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 file("other-ca.key"), "-out", file("other-ca.pem"), "-days", "2", "-subj",
                 "/CN=Outra CA de teste"});
    for (const char* name : {"ca", "other-ca"}) {
        run_openssl({"x509", "-in", file(std::string(name) + ".pem"), "-outform", "DER", "-out",
                     file(std::string(name) + ".der")});
    }
}

void TimeStampAuthority::issue(const std::string& name, const std::string& subject,
                               const std::string& section, const std::string& serial) const {
    run_openssl({"req", "-new", "-config", file("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", file(name + ".key"), "-out",
                 file(name + ".csr"), "-subj", subject});
    run_openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey",
                 file("ca.key"), "-set_serial", serial, "-days", "2", "-extfile",
                 file("openssl.cnf"), "-extensions", section, "-out", file(name + ".pem")});
}

std::string TimeStampAuthority::start(std::vector<std::string> options, bool tls) {
    server_.reset();
    options.insert(options.begin(),
                   {CHANCELA_TSA_SERVER, "--signer", file("tsa.pem"), "--inkey", file("tsa.key")});
    if (tls) {
        options.insert(options.end(),
                       {"--tls-cert", file("server.pem"), "--tls-key", file("server.key")});
    }
    server_ = std::make_unique<ChildProcess>(CHANCELA_PYTHON, options);
    // The server prints its port on a line of its own once it accepts connections.
    if (!eventually([&] { return server_->out().find('\n') != std::string::npos; }, 10s)) {
        ADD_FAILURE() << "the time-stamp authority did not start: " << server_->err();
        return {};
    }
    const std::string port = server_->out().substr(0, server_->out().find('\n'));
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
}

std::string TimeStampAuthority::verify(const std::vector<std::uint8_t>& token,
                                       const std::vector<std::uint8_t>& imprint) const {
    const TempDir dir;
    write_file(dir.path() / "token.der", std::string(token.begin(), token.end()));
    ChildProcess openssl(CHANCELA_OPENSSL,
                         {"ts", "-verify", "-digest", hex(imprint), "-in",
                          (dir.path() / "token.der").string(), "-token_in", "-CAfile", ca()});
    const auto status = openssl.wait(30s);
    if (status == 0 && openssl.out().find("Verification: OK") != std::string::npos) {
        return {};
    }
    return "exit " + std::to_string(status.value_or(-1)) + ": " + openssl.out() + openssl.err();
}

} // namespace chancela::test
