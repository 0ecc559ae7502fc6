/*
 * Signs PDFs from a test corpus, plus one generated in memory, and judges the results by running a
 * checker on the written file, by comparing bytes and by reading the file back with QPDF. The
 * common path is sign(), which loads the posted bytes, hands their digest to a DigestSigner and
 * gives back the signed file or the error text. Because the signer is just a callable from a
 * 32-byte digest to signature bytes, tests swap in one that records, fails or returns a chosen
 * size. Tests that need time stamps start a TimeStampAuthority first, since its URL goes into the
 * options. The Seal tests also set a placement and inspect the page's text, rendering and widget.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "assinatura/pdf/placed_seal.hpp"
#include "assinatura/pdf/signature_container.hpp"
#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "comum/seal_placement.hpp"
#include "comum/signature_profile.hpp"
#include "pdf_test_support.hpp"
#include "support/captured_output.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/time_stamp_authority.hpp"
#include "timestamp/client.hpp"

namespace chancela::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<std::string, std::string>;

// Loads and signs `posted` with `signer`; the signed file, or the error text.
Result sign(const Bytes& posted, const pdf::DigestSigner& signer,
            const Bytes& certificate = corpus_signer().certificate,
            const pdf::SigningOptions& options = {}) {
    // Loading takes base64, not raw bytes, so the posted file is encoded here and the signed one
    // decoded at the end. An error from either step is passed on unchanged, which lets tests
    // compare the exact text.
    auto document = pdf::load_pdf_for_signing(base64::encode(posted));
    if (!document) {
        return std::unexpected(document.error());
    }
    const auto signed_pdf = pdf::sign_pdf_document(*document, signer, certificate, options);
    if (!signed_pdf) {
        return std::unexpected(signed_pdf.error());
    }
    return text_of(*base64::decode(signed_pdf->base64));
}

// Each test gets its own fixture object, and so its own temporary directory. Within one test the
// names given to check() share that directory, so a repeated name would write over the earlier
// file.
class Signing : public ::testing::Test {
protected:
    // Writes the signed file and runs the checker on it.
    Verdict check(const std::string& name, const std::string& signed_pdf,
                  const std::vector<std::string>& options = {}) {
        // The path is rebuilt from the name alone, so a test can find the file again as
        // dir_.path() / name after the check.
        const auto path = dir_.path() / name;
        write_file(path, Bytes(signed_pdf.begin(), signed_pdf.end()));
        return verify_signed_pdf(path, corpus_signer().certificate_pem, options);
    }

    TempDir dir_;
};

TEST_F(Signing, EveryCorpusFileSignsIntoAnUpdateTheCheckerAccepts) {
    // Each name stands for a different file structure or encryption that the update has to extend;
    // the name is streamed into every expectation because one loop covers them all.
    for (const char* name :
         {"minimal.pdf", "object-streams.pdf", "form-fields.pdf", "form-in-catalog.pdf",
          "fields-reference.pdf", "dangling-form.pdf", "zeros-in-content.pdf", "incremental.pdf",
          "linearized.pdf", "encrypted-aes256.pdf", "encrypted-aes128.pdf", "encrypted-rc4.pdf",
          "dangling-contents.pdf", "signature-in-annots.pdf", "field-outside-xref.pdf",
          "duplicated-key.pdf"}) {
        const Bytes posted = read_file(corpus(name));
        // Starts as an error on purpose: a default-constructed std::expected would hold an empty
        // string, which counts as success, so a lambda that never assigned it would pass the
        // ASSERT below.
        Result signed_pdf = std::unexpected("not run");
        const std::string printed =
            stderr_of([&] { signed_pdf = sign(posted, corpus_signer().signer()); });
        ASSERT_TRUE(signed_pdf) << name << ": " << signed_pdf.error();
        EXPECT_TRUE(printed.ends_with("PDF assinado com sucesso!\n")) << name << ": " << printed;
        // The posted file, byte for byte, then the update.
        EXPECT_TRUE(signed_pdf->starts_with(text_of(posted))) << name;
        // The file ends at the marker itself, with no line end after it.
        EXPECT_TRUE(signed_pdf->ends_with("\n%%EOF")) << name;
        const Verdict verdict = check(name, *signed_pdf);
        EXPECT_EQ(verdict.status, 0) << name << ": " << verdict.line;
    }
}

// Options that sign in `profile`, time-stamped by the authority at `url`.
pdf::SigningOptions in_profile(SignatureProfile profile, const std::string& url) {
    // The three values fill SigningOptions in order: profile, time-stamp step, and no seal.
    // parse_uri only gives a view into the string, so the lambda captures an owning url by value
    // and stays usable after `url` is gone. An address that does not parse makes value() throw
    // here, before any signing starts.
    return {profile,
            [server = boost::urls::url(boost::urls::parse_uri(url).value())](
                std::span<const std::uint8_t, 32> imprint) {
                return timestamp::request_token(server, imprint);
            },
            std::nullopt};
}

// A file of some 1.5 MB: one page whose content stream is that much incompressible data.
Bytes large_file() {
    std::string noise(1'500'000, '\0');
    // The fixed seed makes the noise, and so the file, the same on every run.
    std::uint32_t state = 1;
    for (char& c : noise) {
        // A linear congruential step that wraps modulo 2^32, which unsigned arithmetic guarantees.
        state = state * 1664525 + 1013904223;
        // Takes the top byte, because the low bits of such a generator repeat after very short
        // periods and would compress. The first step gives 1 * 1664525 + 1013904223 = 1015568748,
        // whose top byte is 60, the character "<".
        c = static_cast<char>(state >> 24);
    }
    // /Length is taken from the noise alone, 1500000; the newline after "stream" and the one
    // before "endstream" are not part of the data.
    const std::string file = file_of(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
         "<< /Length " + std::to_string(noise.size()) + " >>\nstream\n" + noise + "\nendstream"});
    return {file.begin(), file.end()};
}

TEST_F(Signing, EveryProfileSignsEveryKindOfFileIntoWhatTheCheckerAcceptsForIt) {
    // Declared outside the loops so that one running authority serves every combination, and its
    // CA file is still there when the checker is given its path.
    TimeStampAuthority authority;
    const std::string url = authority.start();
    ASSERT_FALSE(url.empty());
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"certified-p2.pdf", read_file(corpus("certified-p2.pdf"))}, // signed, allows signing
        {"encrypted-aes256.pdf", read_file(corpus("encrypted-aes256.pdf"))},
        {"object-streams.pdf", read_file(corpus("object-streams.pdf"))}, // xref streams
        {"large.pdf", large_file()},
    };
    // Runs the full product of profiles and files, so a new entry in signature_profiles is tested
    // against all four files with no change here.
    for (const auto& [name, profile] : signature_profiles) {
        for (const auto& [file, posted] : files) {
            const Result signed_pdf = sign(posted, corpus_signer().signer(),
                                           corpus_signer().certificate, in_profile(profile, url));
            ASSERT_TRUE(signed_pdf) << name << " " << file << ": " << signed_pdf.error();
            // The profile name goes in front of the file name, giving each combination a file of
            // its own. The checker is told the profile, so a signature that is valid but of
            // another profile can be told apart.
            const Verdict verdict =
                check(std::string(name) + "-" + file, *signed_pdf,
                      {"--profile", std::string(name), "--tsa-ca", authority.ca().string()});
            EXPECT_EQ(verdict.status, 0) << name << " " << file << ": " << verdict.line;
        }
    }
}

TEST_F(Signing, ATimeStampThatCannotBeHadLeavesNoSignature) {
    TimeStampAuthority authority;
    const Bytes posted = read_file(corpus("minimal.pdf"));
    // Each case pairs the authority's command-line arguments with the start of the error text that
    // signing must return.
    const struct {
        std::vector<std::string> misbehaviour; // empty: the authority stops before the request
        std::string error;
    } cases[] = {
        {{"--misbehave", "refuse"},
         "Erro no carimbo de tempo: pedido recusado (status 2 rejection, badAlg: Message digest "
         "algorithm is not supported.)"},
        {{"--misbehave", "replay"},
         "Erro no carimbo de tempo: o carimbo não corresponde ao pedido (resumo ou nonce)"},
        {{"--misbehave", "bad-signature"},
         "Erro no carimbo de tempo: a assinatura do carimbo não confere"},
        {{}, "Erro no carimbo de tempo: não foi possível conectar"},
    };
    for (const auto& c : cases) {
        // Started even for the case that needs it gone: the URL then has a well-formed address,
        // and stopping the authority leaves nothing to answer there. Signing thus fails at the
        // connection and not at parsing the URL.
        std::string url = authority.start(c.misbehaviour);
        // The empty case has to be tested first, because the other branch reads element 1 of the
        // arguments.
        if (c.misbehaviour.empty()) {
            authority.stop();
        } else if (c.misbehaviour[1] == "replay") {
            // The authority answers every request with its answer to the first one.
            ASSERT_TRUE(sign(posted, corpus_signer().signer(), corpus_signer().certificate,
                             in_profile(SignatureProfile::ad_rt, url)));
        }
        // In the replay case this is the second request, so it receives the answer made for the
        // first one, whose digest or nonce does not match. Without the successful call above, this
        // request would be the first and would get a proper answer.
        const Result signed_pdf =
            sign(posted, corpus_signer().signer(), corpus_signer().certificate,
                 in_profile(SignatureProfile::ad_rt, url));
        ASSERT_FALSE(signed_pdf) << c.error;
        // Compares only the beginning, so the message may go on with further detail after the
        // expected text.
        EXPECT_TRUE(signed_pdf.error().starts_with(c.error)) << signed_pdf.error();
    }
}

TEST_F(Signing, ByteRangeLeavesOutExactlyTheContentsStringAndTheDigestCoversTheRest) {
    const Bytes posted = read_file(corpus("zeros-in-content.pdf"));
    std::array<std::uint8_t, 32> signed_digest{};
    const auto& software = corpus_signer();
    // Keeps a copy of the digest the signing code asks to have signed, then signs it as usual. The
    // copy is needed because the span is only a view of the caller's bytes.
    const pdf::DigestSigner recording = [&](std::span<const std::uint8_t, 32> digest) {
        std::copy(digest.begin(), digest.end(), signed_digest.begin());
        return software.signer()(digest);
    };
    const Result signed_pdf = sign(posted, recording);
    ASSERT_TRUE(signed_pdf) << signed_pdf.error();
    const std::string& file = *signed_pdf;

    std::smatch m;
    // Searches only the appended part, so a /ByteRange inside the posted file could not be matched
    // by mistake. The match results hold iterators into this string, so it has to stay alive while
    // m is read.
    const std::string update = file.substr(posted.size());
    ASSERT_TRUE(
        std::regex_search(update, m, std::regex(R"(/ByteRange \[0 (\d+) (\d+) (\d+)\] *>>)")));
    // The signed ranges are [0, a) and [b, b + c): a is the offset of the "<" that opens the
    // /Contents string, and b is the offset just past its ">".
    const std::size_t a = std::stoul(m[1]), b = std::stoul(m[2]), c = std::stoul(m[3]);
    EXPECT_GT(a, posted.size()); // never a run of zeros the posted file holds
    // 16384 hex digits plus the two angle brackets, which is room for a container of 8192 bytes.
    EXPECT_EQ(b - a, 16386u);
    // The second range has to reach the last byte; otherwise data after it would not be covered by
    // the signature.
    EXPECT_EQ(b + c, file.size());
    // "/Contents " is 10 characters long, so starting 10 before a and reading 11 ends exactly on
    // the "<".
    EXPECT_EQ(file.substr(a - 10, 11), "/Contents <");
    EXPECT_EQ(file[b - 1], '>');

    // Lower-case digits of the container, then the "0" fill up to the ">".
    const std::string hex = file.substr(a + 1, 16384);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Rebuilds the container from the recorded digest to know which bytes the file should hold.
    // This works only while the test signer and the container builder give the same bytes for the
    // same input; a random or time-dependent part in either would break the comparison.
    const auto container =
        pdf::build_signature_container(software.certificate, *software.signer()(signed_digest));
    ASSERT_TRUE(container);
    // Qualified because the local string `hex` hides the function of that name.
    const std::string expected_hex = chancela::hex(*container);
    // A container of n bytes takes 2n digits and the other 16384 - 2n are "0"; for example, 1500
    // bytes would leave 13384 zeros.
    EXPECT_EQ(hex, expected_hex + std::string(16384 - expected_hex.size(), '0'));

    std::array<std::uint8_t, 32> digest{};
    // Joins the two ranges, dropping the brackets along with the digits, and hashes them
    // independently of the signing code.
    const std::string covered = file.substr(0, a) + file.substr(b);
    EVP_Digest(covered.data(), covered.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(digest, signed_digest);

    // The update points back at the posted file's last cross-reference section.
    const std::string posted_text = text_of(posted);
    // Takes the last "startxref", the one in force in a file with several updates. The 10 skips
    // the 9 letters of the keyword and a one-byte line end, so prev begins with the offset's
    // digits.
    const std::string prev = posted_text.substr(posted_text.rfind("startxref") + 10);
    // The space after the number keeps a longer one from matching: "/Prev 123 " is not found in
    // "/Prev 1234 ".
    EXPECT_NE(update.find("/Prev " + prev.substr(0, prev.find('\n')) + " "), std::string::npos);
}

// The signed file's digest, worked out beside the covered one, is that of the file returned.
TEST_F(Signing, GivesTheDigestOfTheSignedFileItReturns) {
    for (const char* name : {"minimal.pdf", "object-streams.pdf", "encrypted-aes256.pdf"}) {
        auto document = pdf::load_pdf_for_signing(base64::encode(read_file(corpus(name))));
        ASSERT_TRUE(document) << name << ": " << document.error();
        // Calls the signing function directly, because sign() returns the file's text and drops
        // the digest.
        const auto signed_pdf = pdf::sign_pdf_document(*document, corpus_signer().signer(),
                                                       corpus_signer().certificate);
        ASSERT_TRUE(signed_pdf) << name << ": " << signed_pdf.error();
        const std::optional<Sha256>& given = signed_pdf->sha256;
        const auto file = base64::decode(signed_pdf->base64);
        ASSERT_TRUE(file) << name;
        std::array<std::uint8_t, 32> digest{};
        EVP_Digest(file->data(), file->size(), digest.data(), nullptr, EVP_sha256(), nullptr);
        // The digest is optional in the result, so its presence is asserted before it is
        // dereferenced.
        ASSERT_TRUE(given.has_value()) << name;
        EXPECT_EQ(*given, digest) << name;
    }
}

TEST_F(Signing, SigningASignedFileKeepsTheEarlierSignatureValidUnderAFreeName) {
    const Result once = sign(read_file(corpus("form-fields.pdf")), corpus_signer().signer());
    ASSERT_TRUE(once) << once.error();
    // The first result is posted again as if it were a new file, so the second update is appended
    // to the first.
    const Result twice = sign(Bytes(once->begin(), once->end()), corpus_signer().signer());
    ASSERT_TRUE(twice) << twice.error();
    // The earlier signature covers bytes at fixed offsets, so it can stay valid only if the second
    // update leaves all of them as they were.
    EXPECT_TRUE(twice->starts_with(*once));
    const Verdict verdict = check("twice.pdf", *twice);
    EXPECT_EQ(verdict.status, 0) << verdict.line;
    EXPECT_NE(verdict.line.find("1 earlier sig(s) valid"), std::string::npos) << verdict.line;

    QPDF pdf;
    // QPDF reads from the given memory without copying it, so the string must outlive the QPDF
    // object.
    pdf.processMemoryFile("twice", twice->data(), twice->size());
    std::vector<std::string> names;
    for (auto field : pdf.getRoot().getKey("/AcroForm").getKey("/Fields").aitems()) {
        names.push_back(field.getKey("/T").getUTF8Value());
    }
    // The form's own two fields keep their places and the signatures follow in signing order. The
    // second one sees that Signature1 is taken and moves on to the next number.
    EXPECT_EQ(names, (std::vector<std::string>{"Nome", "Data", "Signature1", "Signature2"}));
}

// Permissions 2 and 3 (and no /P, which is 2) allow a new signature: the certification, a real
// one over its own byte range, stays the document's certification and stays valid beside ours.
TEST_F(Signing, ACertificationThatAllowsSigningStaysValidBesideTheNewSignature) {
    for (const char* name : {"certified-p2.pdf", "certified-p3.pdf", "certified-no-p.pdf"}) {
        const Result signed_pdf = sign(read_file(corpus(name)), corpus_signer().signer());
        ASSERT_TRUE(signed_pdf) << name << ": " << signed_pdf.error();
        const Verdict verdict = check(name, *signed_pdf);
        EXPECT_EQ(verdict.status, 0) << name << ": " << verdict.line;
        EXPECT_NE(verdict.line.find("1 earlier sig(s) valid"), std::string::npos)
            << name << ": " << verdict.line;

        QPDF pdf;
        pdf.processMemoryFile(name, signed_pdf->data(), signed_pdf->size());
        // In all three files the certification signature is object 9 0. The comparison is of
        // object identity, so an update that pointed /DocMDP at the new signature would fail here
        // even if both signatures verified.
        EXPECT_EQ(pdf.getRoot().getKey("/Perms").getKey("/DocMDP").getObjGen(), QPDFObjGen(9, 0))
            << name;
    }
}

TEST_F(Signing, NewStringsOfAnEncryptedFileAreEncryptedWithItsKey) {
    for (const char* name : {"encrypted-aes256.pdf", "encrypted-aes128.pdf", "encrypted-rc4.pdf"}) {
        const Result signed_pdf = sign(read_file(corpus(name)), corpus_signer().signer());
        ASSERT_TRUE(signed_pdf) << name << ": " << signed_pdf.error();
        // Looks at the raw bytes of the file: a string written without encryption would show up
        // here as plain text.
        EXPECT_EQ(signed_pdf->find("Documento assinado digitalmente"), std::string::npos) << name;

        QPDF pdf; // reads the strings back through the file's security handler
        pdf.processMemoryFile(name, signed_pdf->data(), signed_pdf->size());
        auto form = pdf.getRoot().getKey("/AcroForm");
        EXPECT_EQ(form.getKey("/DA").getUTF8Value(), "/Helv 0 Tf 0 g") << name;
        // Index 2 because the files already hold two fields and the new signature is appended
        // after them.
        auto field = form.getKey("/Fields").getArrayItem(2);
        EXPECT_EQ(field.getKey("/T").getUTF8Value(), "Signature1") << name;
        auto sig = field.getKey("/V");
        EXPECT_EQ(sig.getKey("/Reason").getUTF8Value(), "Documento assinado digitalmente") << name;
        // The date must be fourteen digits, year to second, with a zero offset from UTC.
        // regex_match requires the whole string to fit, so extra characters at either end fail
        // too.
        EXPECT_TRUE(
            std::regex_match(sig.getKey("/M").getUTF8Value(), std::regex(R"(D:\d{14}\+00'00')")))
            << name;
    }
}

// A signing step that returns `size` bytes of 0xff: the container's size follows from it.
pdf::DigestSigner fixed_signature(std::size_t size) {
    // The size is captured by value, since the returned callable runs after this function has
    // ended. The result is not a real signature, so files made with it suit only size checks and
    // are not given to the checker.
    return [size](std::span<const std::uint8_t, 32>) -> std::expected<Bytes, std::string> {
        return Bytes(size, 0xff);
    };
}

// Uses the same certificate that sign() takes by default, so the size measured here is the size
// the signing step will meet.
std::size_t container_size(std::size_t signature) {
    return pdf::build_signature_container(corpus_signer().certificate, Bytes(signature, 0xff))
        ->size();
}

TEST_F(Signing, AContainerOfUpTo8192BytesFillsThePlaceholderAndALargerOneIsRefused) {
    // The container grows with the signature, give or take the bytes of its DER lengths.
    std::size_t fits = 8192 - (container_size(256) - 256);
    // Corrects the guess in both directions: down until the container fits, then up to the largest
    // signature that still does. A DER length can itself gain or lose a byte, so the guess may be
    // slightly off.
    while (container_size(fits) > 8192) {
        --fits;
    }
    while (container_size(fits + 1) <= 8192) {
        ++fits;
    }
    // The test needs a container that fills the placeholder to the last byte; if the largest
    // fitting one were smaller, the checks below would not be at the limit.
    ASSERT_EQ(container_size(fits), 8192u);
    const Bytes posted = read_file(corpus("minimal.pdf"));

    const Result full = sign(posted, fixed_signature(fits));
    ASSERT_TRUE(full) << full.error();
    // The offset of the "<", 10 characters into the match.
    const std::size_t gap = full->find("/Contents <") + 10;
    // The digits sit at gap + 1 to gap + 16384 and the ">" at gap + 16385, so these three
    // characters are the last byte of the container and the bracket. The signature's 0xff bytes
    // make a full placeholder easy to tell from zero fill.
    EXPECT_EQ(full->substr(gap + 16383, 3), "ff>"); // no "0" appended

    Result too_big = std::unexpected("not run");
    const std::string printed =
        stderr_of([&] { too_big = sign(posted, fixed_signature(fits + 1)); });
    // One signature byte more must be refused as a whole, not cut short to fit the placeholder.
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Assinatura muito grande para o placeholder");
    EXPECT_EQ(printed.find("PDF assinado com sucesso!"), std::string::npos);
}

TEST_F(Signing, ASigningStepErrorEndsTheCallWithItsTextAndNoSuccessLine) {
    // Stands in for a token that is pulled out during signing. The text must come back exactly as
    // the signer gave it, with no prefix added on the way.
    const pdf::DigestSigner failing =
        [](std::span<const std::uint8_t, 32>) -> std::expected<Bytes, std::string> {
        return std::unexpected("Erro ao assinar: C_Sign: PKCS11 error: The token has been removed");
    };
    Result result = std::unexpected("not run");
    const std::string printed =
        stderr_of([&] { result = sign(read_file(corpus("minimal.pdf")), failing); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Erro ao assinar: C_Sign: PKCS11 error: The token has been removed");
    EXPECT_EQ(printed.find("PDF assinado com sucesso!"), std::string::npos);
}

} // namespace
} // namespace chancela::test

namespace chancela::test {
namespace {

// What a program printed on standard output, and its exit status.
std::pair<int, std::string> run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child(program, args);
    // Waits at most 60 seconds. A program that gives no exit status in that time is reported as
    // -1, which can't be mistaken for the success status 0.
    const auto status = child.wait(std::chrono::seconds(60));
    return {status.value_or(-1), child.out()};
}

// The page `page` (1 the first) of `pdf` rendered in grey at 36 dots per inch.
std::string rendered(const std::filesystem::path& pdf, int page) {
    // With no output name pdftoppm writes the image to standard output. Equal -f and -l limit it
    // to one page, and 36 dots per inch halves the page's points: 612 by 792 becomes 306 by 396
    // pixels of one byte each.
    return run("/usr/bin/pdftoppm", {"-gray", "-r", "36", "-f", std::to_string(page), "-l",
                                     std::to_string(page), pdf.string()})
        .second;
}

// How many bytes of two renderings differ (a rendering's size differs only with its page).
std::size_t differing(const std::string& a, const std::string& b) {
    // Starts from the difference in length, with the larger size first because the subtraction is
    // unsigned. For "abc" and "abdxx" that gives 2, and the loop adds 1 for the third character, 3
    // in all.
    std::size_t count = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        count += a[i] != b[i] ? 1 : 0;
    }
    return count;
}

// Adds nothing to the fixture; it gives the tests of the visible seal their own suite name, so
// they can be run on their own.
class Seal : public Signing {};

TEST_F(Seal, ShowsWhoSignedAndWhenOnTheChosenPageAndTheSignatureStaysValid) {
    // The expected page is kept apart from the requested one because a negative request counts
    // from the end: -1 in a file of three pages lands on page 3.
    struct Case {
        std::string file;
        SealPlacement placement;
        int page; // the page it lands on
    };
    // A case without a rectangle leaves the position to the signing code; those with one also
    // cover a page other than the first and a tall, narrow shape.
    const Case cases[] = {
        {"minimal.pdf", {1, std::nullopt}, 1},
        {"three-pages.pdf", {-1, std::nullopt}, 3},
        {"three-pages.pdf", {2, std::array{20.0, 300.0, 280.0, 380.0}}, 2},
        {"rotated-90.pdf", {1, std::nullopt}, 1},
        {"rotated-180.pdf", {1, std::nullopt}, 1},
        {"rotated-270.pdf", {1, std::nullopt}, 1},
        {"inherited.pdf", {1, std::array{400.0, 100.0, 460.0, 400.0}}, 1},
        {"encrypted-aes256.pdf", {1, std::nullopt}, 1},
        {"encrypted-rc4.pdf", {1, std::nullopt}, 1},
        {"form-fields.pdf", {1, std::nullopt}, 1},   // /Annots held in the page
        {"annots-object.pdf", {1, std::nullopt}, 1}, // /Annots an object of its own
        {"certified-p2.pdf", {1, std::nullopt}, 1},  // already signed
        {"object-streams.pdf", {-1, std::nullopt}, 1},
        {"large.pdf", {1, std::nullopt}, 1},
    };
    for (const Case& c : cases) {
        const std::string name = c.file + " page " + std::to_string(c.placement.page);
        SCOPED_TRACE(name);
        const Bytes posted = c.file == "large.pdf" ? large_file() : read_file(corpus(c.file));
        pdf::SigningOptions options;
        // Set explicitly because the seal prints the profile's name, which is looked for in the
        // page's text below. It also needs no time stamp here, so no authority has to run.
        options.profile = SignatureProfile::pades_b_b;
        options.seal = c.placement;
        Result signed_pdf = std::unexpected("not run");
        (void)stderr_of([&] {
            signed_pdf =
                sign(posted, corpus_signer().signer(), corpus_signer().certificate, options);
        });
        ASSERT_TRUE(signed_pdf) << signed_pdf.error();
        // The case's index goes in front, since three-pages.pdf appears twice and would otherwise
        // give the same name. The subtraction works because c is a reference into the array; a
        // copy would have an unrelated address.
        const std::string file = std::to_string(&c - cases) + "-" + c.file;
        // pdfsig: the whole document signed and valid, earlier signatures too; qpdf --check.
        const Verdict verdict = check(file, *signed_pdf, {"--profile", "PAdES-B-B"});
        EXPECT_EQ(verdict.status, 0) << verdict.line;

        const auto path = dir_.path() / file;
        // Extracts the text of the expected page only, so a seal drawn on another page would not
        // be found. The final "-" sends the text to standard output.
        const auto [status, text] =
            run("/usr/bin/pdftotext",
                {"-f", std::to_string(c.page), "-l", std::to_string(c.page), path.string(), "-"});
        EXPECT_EQ(status, 0);
        for (const char* expected : {"FULANO DE TAL", "CPF 123.456.789-09",
                                     "Assinado digitalmente em", "Perfil PAdES-B-B"}) {
            EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
        }
        // The seal draws on the page: its rendering is not the posted page's.
        const auto original = dir_.path() / ("original-" + file);
        write_file(original, posted);
        // Both files are rendered by the same program with the same settings, so the difference
        // comes from what the update added. If both renderings came out empty they would differ by
        // 0 bytes and the check would fail.
        EXPECT_GT(differing(rendered(path, c.page), rendered(original, c.page)), 100U);
    }
}

TEST_F(Seal, TheFieldIsALockedPrintedWidgetListedOnItsPage) {
    for (const char* file : {"minimal.pdf", "form-fields.pdf", "annots-object.pdf"}) {
        SCOPED_TRACE(file);
        pdf::SigningOptions options;
        options.seal = SealPlacement{1, std::array{20.0, 20.0, 180.0, 60.0}};
        Result signed_pdf = std::unexpected("not run");
        (void)stderr_of([&] {
            signed_pdf = sign(read_file(corpus(file)), corpus_signer().signer(),
                              corpus_signer().certificate, options);
        });
        ASSERT_TRUE(signed_pdf) << signed_pdf.error();
        QPDF pdf;
        pdf.processMemoryFile("signed", signed_pdf->data(), signed_pdf->size());
        QPDFObjectHandle page = pdf.getAllPages().front();
        QPDFObjectHandle annots = page.getKey("/Annots");
        ASSERT_TRUE(annots.isArray());
        // The new widget is expected last, so annotations that the page already had keep their
        // positions.
        QPDFObjectHandle field = annots.getArrayItem(annots.getArrayNItems() - 1);
        EXPECT_EQ(field.getKey("/FT").getName(), "/Sig");
        // The link has to hold both ways: the page lists the widget, and the widget names that
        // same page object.
        EXPECT_EQ(field.getKey("/P").getObjGen(), page.getObjGen());
        // 132 is 4 for Print plus 128 for Locked.
        EXPECT_EQ(field.getKey("/F").getIntValue(), 132);
        EXPECT_EQ(field.getKey("/Rect").unparse(), "[ 20 20 180 60 ]");
        QPDFObjectHandle drawn = field.getKey("/AP").getKey("/N");
        ASSERT_TRUE(drawn.isStream());
        // The drawing has its own coordinates starting at 0, so its box is the rectangle's size:
        // 180 - 20 = 160 wide and 60 - 20 = 40 high.
        EXPECT_EQ(drawn.getDict().getKey("/BBox").unparse(), "[ 0 0 160 40 ]");
        // Listed in the AcroForm too, with the fields the file had.
        QPDFObjectHandle fields = pdf.getRoot().getKey("/AcroForm").getKey("/Fields");
        // The same object is listed on the page and in the form, so field and widget are one
        // merged dictionary and not two linked ones.
        EXPECT_EQ(fields.getArrayItem(fields.getArrayNItems() - 1).getObjGen(), field.getObjGen());
    }
}

// A seal placed before signing (the token flow places it before it opens the token) is drawn
// where it was placed: the signing step does not place it anew from the options.
TEST_F(Seal, ASealPlacedBeforeSigningIsDrawnWhereItWasPlaced) {
    auto document = pdf::load_pdf_for_signing(base64::encode(read_file(corpus("minimal.pdf"))));
    ASSERT_TRUE(document) << document.error();
    // The seal is placed on the same loaded document that is signed below; only then is it passed
    // on.
    const auto placed = pdf::place_seal(*document, {1, std::array{20.0, 20.0, 180.0, 60.0}});
    ASSERT_TRUE(placed) << placed.error();
    pdf::SigningOptions options;
    options.seal = SealPlacement{1, std::nullopt}; // placed anew: [20 20 180 80]
    std::expected<pdf::SignedFile, std::string> signed_pdf = std::unexpected("not run");
    (void)stderr_of([&] {
        // Called directly because sign() has no parameter for a seal that is already placed.
        signed_pdf = pdf::sign_pdf_document(*document, corpus_signer().signer(),
                                            corpus_signer().certificate, options, *placed);
    });
    ASSERT_TRUE(signed_pdf) << signed_pdf.error();
    const std::string file = text_of(*base64::decode(signed_pdf->base64));
    QPDF pdf;
    pdf.processMemoryFile("signed", file.data(), file.size());
    QPDFObjectHandle page = pdf.getAllPages().front();
    QPDFObjectHandle annots = page.getKey("/Annots");
    ASSERT_TRUE(annots.isArray());
    // The two candidate rectangles differ only in their top edge, 60 or 80, so this one comparison
    // shows which placement was used.
    EXPECT_EQ(annots.getArrayItem(annots.getArrayNItems() - 1).getKey("/Rect").unparse(),
              "[ 20 20 180 60 ]");
}

TEST_F(Seal, APlaceItCannotTakeIsRefusedWithItsReason) {
    const std::string pdf_a =
        "Este PDF é PDF/A e a aparência visível da assinatura o tiraria do padrão (a fonte do selo "
        "não é embutida): assine sem \"aparencia\" para mantê-lo PDF/A.";
    // Each case breaks one rule. With three pages, 4 and -4 are each one step outside the valid 1
    // to 3 and -3 to -1. A right edge of 301 passes a width of 300 by one point. In inherited.pdf
    // the left edge 10 lies before the box's own start at 50, so the origin counts and not just
    // the size. The rectangle from 50 to 50 has no width.
    const struct {
        std::string file;
        SealPlacement placement;
        std::string error;
    } cases[] = {
        {"three-pages.pdf",
         {4, std::nullopt},
         "Aparência inválida: a página 4 não existe (o PDF tem 3 páginas)."},
        {"three-pages.pdf",
         {-4, std::nullopt},
         "Aparência inválida: a página -4 não existe (o PDF tem 3 páginas)."},
        {"three-pages.pdf",
         {2, std::array{0.0, 0.0, 301.0, 100.0}},
         "Aparência inválida: o retângulo sai da página 2 (MediaBox [0 0 300 400])."},
        {"inherited.pdf",
         {1, std::array{10.0, 100.0, 200.0, 200.0}},
         "Aparência inválida: o retângulo sai da página 1 (MediaBox [50 50 662 842])."},
        {"minimal.pdf",
         {1, std::array{50.0, 50.0, 50.0, 90.0}},
         "Aparência inválida: o retângulo tem largura ou altura menor que 1 ponto."},
        {"pdf-a.pdf", {1, std::nullopt}, pdf_a},
    };
    for (const auto& c : cases) {
        pdf::SigningOptions options;
        options.seal = c.placement;
        Result signed_pdf = std::unexpected("not run");
        (void)stderr_of([&] {
            signed_pdf = sign(read_file(corpus(c.file)), corpus_signer().signer(),
                              corpus_signer().certificate, options);
        });
        ASSERT_FALSE(signed_pdf) << c.file;
        // Compares the whole message, because the page number, page count and MediaBox in it are
        // part of what the caller is told.
        EXPECT_EQ(signed_pdf.error(), c.error);
    }
    // The same PDF/A file signs invisibly.
    Result invisible = std::unexpected("not run");
    (void)stderr_of(
        [&] { invisible = sign(read_file(corpus("pdf-a.pdf")), corpus_signer().signer()); });
    EXPECT_TRUE(invisible) << invisible.error();
}

} // namespace
} // namespace chancela::test
