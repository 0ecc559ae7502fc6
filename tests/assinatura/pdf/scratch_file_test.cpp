// Signing a PDF posted into a scratch file: read in pieces, never whole in memory, with the same
// result as the same file posted in memory.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "assinatura/pdf/byte_source.hpp"
#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/sign_document.hpp"
#include "comum/base64.hpp"
#include "pdf_test_support.hpp"
#include "support/captured_output.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A scratch file holding `bytes`, and a SHA-256 context that has read them, as the body reader
// hands them over.
struct Posted {
    sistema::ScratchFile file;
    openssl::MdCtxPtr digest;
};

openssl::MdCtxPtr new_digest() {
    openssl::MdCtxPtr digest(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr), 1);
    return digest;
}

Posted posted_in(const TempDir& dir, std::string_view bytes) {
    auto file = sistema::ScratchFile::make(dir.path());
    EXPECT_TRUE(file) << file.error();
    auto digest = new_digest();
    EXPECT_TRUE(file->append(bytes));
    EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
    return {std::move(*file), std::move(digest)};
}

// The file with what changes from one signing to the next (the signing time, the signature
// itself) blanked.
std::string without_time_and_signature(std::string file) {
    file = std::regex_replace(file, std::regex(R"(/M \(D:[^)]*\))"), "/M ()");
    return std::regex_replace(file, std::regex(R"(/Contents <[0-9a-f]+>)"), "/Contents <>");
}

class ScratchFileSigning : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(ScratchFileSigning, GivesTheSameSignedFileAsTheFilePostedInMemory) {
    for (const char* name :
         {"minimal.pdf", "object-streams.pdf", "form-fields.pdf", "incremental.pdf",
          "linearized.pdf", "encrypted-aes256.pdf", "encrypted-rc4.pdf", "signature-in-annots.pdf",
          "field-outside-xref.pdf", "duplicated-key.pdf", "zeros-in-content.pdf"}) {
        const std::string bytes = text_of(read_file(corpus(name)));
        std::string in_memory;
        std::string from_scratch;
        std::string printed_memory = stderr_of([&] {
            auto document = pdf::load_pdf_for_signing(base64::encode(bytes));
            ASSERT_TRUE(document) << name << ": " << document.error();
            auto signed_pdf = pdf::sign_pdf_document(*document, corpus_signer().signer(),
                                                     corpus_signer().certificate);
            ASSERT_TRUE(signed_pdf) << name << ": " << signed_pdf.error();
            in_memory = text_of(*base64::decode(signed_pdf->base64));
        });
        Posted posted = posted_in(dir_, bytes);
        std::optional<Sha256> signed_digest;
        std::string printed_scratch = stderr_of([&] {
            auto document = pdf::load_pdf_for_signing(posted.file, std::move(posted.digest));
            ASSERT_TRUE(document) << name << ": " << document.error();
            auto signed_update = pdf::sign_pdf_update(*document, corpus_signer().signer(),
                                                      corpus_signer().certificate);
            ASSERT_TRUE(signed_update) << name << ": " << signed_update.error();
            EXPECT_EQ(signed_update->posted_size, bytes.size()) << name;
            from_scratch = bytes + signed_update->update;
            signed_digest = signed_update->sha256;
        });
        EXPECT_EQ(printed_scratch, printed_memory) << name;
        // An encrypted file's new strings take a fresh random start each time: only the
        // checker judges those.
        if (!std::string_view(name).starts_with("encrypted")) {
            EXPECT_EQ(without_time_and_signature(from_scratch),
                      without_time_and_signature(in_memory))
                << name;
        }
        // The signed file's digest, carried on from the posted one, is that of the whole file.
        ASSERT_TRUE(signed_digest) << name;
        EXPECT_EQ(*signed_digest, *sha256(from_scratch)) << name;
        const auto path = dir_.path() / name;
        write_file(path, Bytes(from_scratch.begin(), from_scratch.end()));
        const Verdict verdict = verify_signed_pdf(path, corpus_signer().certificate_pem);
        EXPECT_EQ(verdict.status, 0) << name << ": " << verdict.line;
    }
}

TEST_F(ScratchFileSigning, ADamagedFileIsRefusedWithTheSameTextFromEitherSource) {
    const std::string minimal = text_of(read_file(corpus("minimal.pdf")));
    const std::vector<std::string> files = {
        text_of(read_file(corpus("damaged-xref.pdf"))),
        "not a pdf",
        "junk%PDF-1.7\n" + minimal.substr(9),
        minimal.substr(0, minimal.rfind("startxref")),
        file_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"})
            .replace(9, 1, "9"), // the first entry leads into another object
    };
    for (const std::string& bytes : files) {
        auto in_memory = pdf::load_pdf_for_signing(base64::encode(bytes));
        Posted posted = posted_in(dir_, bytes);
        auto from_scratch = pdf::load_pdf_for_signing(posted.file, std::move(posted.digest));
        ASSERT_FALSE(in_memory) << bytes.substr(0, 40);
        ASSERT_FALSE(from_scratch) << bytes.substr(0, 40);
        EXPECT_EQ(from_scratch.error(), in_memory.error());
    }
}

// A file whose one stream holds `token` starting `before` bytes before the survey's first piece
// ends: the token straddles two pieces.
std::string token_across_pieces(std::string_view token, std::size_t before) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"};
    // Object 4 starts where the table of the first three does; its data after its dictionary
    // (the data is about a piece long: a /Length of seven digits).
    const std::size_t data_at = file_of(objects).find("xref") +
                                std::string_view("4 0 obj\n<< /Length 1234567 >>\nstream\n").size();
    std::string data(pdf::piece_size - before - data_at - 1, 'a');
    data += ' ';
    data += token;
    data += " a";
    objects.push_back("<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                      "\nendstream");
    return file_of(objects);
}

TEST_F(ScratchFileSigning, TheSurveySeesATokenThatStraddlesTwoPieces) {
    struct Case {
        std::string token;
        long long highest;
        std::string name; // a name the survey must find, or empty
    };
    const std::vector<Case> cases = {
        {"4321 0 R", 4321, ""}, {"4321 0 obj", 4321, ""}, {"Signature42", 4, "Signature42"}};
    for (const Case& c : cases) {
        for (std::size_t before = 1; before < c.token.size(); ++before) {
            const std::string bytes = token_across_pieces(c.token, before);
            ASSERT_EQ(bytes.find(c.token), pdf::piece_size - before);
            Posted posted = posted_in(dir_, bytes);
            std::expected<pdf::PdfDocument, std::string> loaded = std::unexpected("not run");
            (void)stderr_of(
                [&] { loaded = pdf::load_pdf_for_signing(posted.file, std::move(posted.digest)); });
            ASSERT_TRUE(loaded) << c.token << " " << before << ": " << loaded.error();
            EXPECT_EQ(loaded->survey().highest_number, c.highest) << c.token << " " << before;
            if (!c.name.empty()) {
                EXPECT_TRUE(loaded->survey().names.contains(c.name)) << c.token << " " << before;
            }
        }
    }
}

// The process's resident memory in bytes: the peak since it was last reset (VmHWM) or now.
std::size_t resident(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

TEST_F(ScratchFileSigning, ALargeFileSignsWithoutBeingHeldInMemory) {
    // One page showing a 20 MB grey image, written into the scratch file a piece at a time.
    constexpr std::size_t side = 4500;
    constexpr std::size_t image_size = side * side;
    const std::string before_image =
        "%PDF-1.7\n"
        "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
        "/Resources << /XObject << /Im 5 0 R >> >> >>\nendobj\n"
        "4 0 obj\n<< /Length 33 >>\nstream\nq 200 0 0 200 0 0 cm /Im Do Q\nendstream\nendobj\n";
    const std::string image_head = "5 0 obj\n<< /Type /XObject /Subtype /Image /Width " +
                                   std::to_string(side) + " /Height " + std::to_string(side) +
                                   " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                                   std::to_string(image_size) + " >>\nstream\n";
    std::vector<std::size_t> offsets;
    Posted posted{*sistema::ScratchFile::make(dir_.path()), new_digest()};
    std::size_t written = 0;
    const auto add = [&](std::string_view bytes) {
        ASSERT_TRUE(posted.file.append(bytes));
        EVP_DigestUpdate(posted.digest.get(), bytes.data(), bytes.size());
        written += bytes.size();
    };
    add(before_image.substr(0, 9));
    for (const std::string object_start : {"1 0 obj", "2 0 obj", "3 0 obj", "4 0 obj"}) {
        offsets.push_back(before_image.find(object_start));
    }
    add(before_image.substr(9));
    offsets.push_back(written);
    add(image_head);
    // Bytes that hold no digit, keyword or mark: a gradient of the upper half of the range.
    std::string piece(1024 * 1024, '\0');
    for (std::size_t done = 0; done < image_size; done += piece.size()) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            piece[i] = static_cast<char>(0x80 | ((done + i) & 0x7f));
        }
        add(std::string_view(piece).substr(0, std::min(piece.size(), image_size - done)));
    }
    add("\nendstream\nendobj\n");
    const std::size_t xref = written;
    std::string tail = "xref\n0 6\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string digits = std::to_string(offset);
        tail += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    tail += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    add(tail);
    piece = std::string();

    // The peak is reset (VmHWM starts again from now) where the system allows it.
    std::ofstream("/proc/self/clear_refs") << "5";
    [[maybe_unused]] const std::size_t resting = resident("VmRSS");
    std::expected<pdf::SignedUpdate, std::string> signed_update = std::unexpected("not run");
    (void)stderr_of([&] {
        auto document = pdf::load_pdf_for_signing(posted.file, std::move(posted.digest));
        ASSERT_TRUE(document) << document.error();
        signed_update =
            pdf::sign_pdf_update(*document, corpus_signer().signer(), corpus_signer().certificate);
    });
    [[maybe_unused]] const std::size_t peak = resident("VmHWM");
    ASSERT_TRUE(signed_update) << signed_update.error();
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in its quarantine: there the signing is checked, not
    // its memory.
    EXPECT_LT(peak - std::min(peak, resting), written / 2)
        << "grew by " << (peak - resting) / 1024 << " KiB for a file of " << written / 1024
        << " KiB";
#endif

    // The signed file, put together on disk only, passes the checker.
    const auto path = dir_.path() / "large.pdf";
    {
        std::ofstream out(path, std::ios::binary);
        std::string chunk(1024 * 1024, '\0');
        for (std::uint64_t at = 0; at < posted.file.size();) {
            const auto read = posted.file.read_at(at, chunk.data(), chunk.size());
            ASSERT_TRUE(read && *read > 0);
            out.write(chunk.data(), static_cast<std::streamsize>(*read));
            at += *read;
        }
        out << signed_update->update;
    }
    const Verdict verdict = verify_signed_pdf(path, corpus_signer().certificate_pem);
    EXPECT_EQ(verdict.status, 0) << verdict.line;
}

} // namespace
} // namespace chancela::test
