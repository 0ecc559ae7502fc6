#include "assinatura/pdf/sign_document.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "assinatura/pdf/incremental_update.hpp"
#include "assinatura/pdf/object_writer.hpp"
#include "assinatura/pdf/signature_container.hpp"
#include "assinatura/pdf/signature_objects.hpp"
#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"

namespace chancela::pdf {
namespace {

constexpr std::size_t placeholder_digits = 2 * placeholder_bytes;

// SHA-256 of the file without the <...> /Contents string that starts at `gap`, read in place.
// In memory it only fails when OpenSSL cannot allocate.
std::optional<std::array<std::uint8_t, 32>> covered_digest(std::span<const std::uint8_t> file,
                                                           std::size_t gap) {
    const openssl::DiscardErrors discard_errors;
    const std::size_t gap_end = gap + placeholder_digits + 2;
    std::array<std::uint8_t, 32> digest{};
    const openssl::MdCtxPtr context(EVP_MD_CTX_new());
    unsigned size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), file.data(), gap) != 1 ||
        EVP_DigestUpdate(context.get(), file.data() + gap_end, file.size() - gap_end) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        return std::nullopt;
    }
    return digest;
}

bool placeholder_at(std::span<const std::uint8_t> file, std::size_t gap) {
    if (gap + placeholder_digits + 2 > file.size() || file[gap] != '<' ||
        file[gap + placeholder_digits + 1] != '>') {
        return false;
    }
    const auto digits = file.subspan(gap + 1, placeholder_digits);
    return std::all_of(digits.begin(), digits.end(), [](std::uint8_t c) { return c == '0'; });
}

} // namespace

std::expected<std::string, std::string>
sign_pdf_document(PdfDocument& document, const DigestSigner& sign,
                  std::span<const std::uint8_t> certificate) {
    if (auto added = add_signature_objects(document); !added) {
        return std::unexpected(added.error());
    }
    const auto update = write_incremental_update(document);
    if (!update) {
        return std::unexpected(format("Erro ao gerar PDF temporário: {}", update.error()));
    }

    // The update goes after the posted bytes in the one buffer everything below works in.
    std::vector<std::uint8_t> file = document.release_bytes();
    file.insert(file.end(), update->text.begin(), update->text.end());
    if (!placeholder_at(file, update->contents)) {
        return std::unexpected("Placeholder não encontrado no PDF");
    }
    fill_byte_range(file, *update);

    const auto digest = covered_digest(file, update->contents);
    if (!digest) {
        return std::unexpected("Erro ao gerar PDF temporário: SHA-256 indisponível");
    }
    const auto signature = sign(*digest);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    const auto container = build_signature_container(certificate, *signature);
    if (!container) {
        return std::unexpected(container.error());
    }
    if (container->size() > placeholder_bytes) {
        return std::unexpected("Assinatura muito grande para o placeholder");
    }
    write_hex(*container, file.begin() + static_cast<std::ptrdiff_t>(update->contents + 1));

    std::string signed_file = base64::encode(file);
    console::err("PDF assinado com sucesso!");
    return signed_file;
}

} // namespace chancela::pdf
