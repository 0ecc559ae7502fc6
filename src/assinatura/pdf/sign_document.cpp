#include "assinatura/pdf/sign_document.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "assinatura/pdf/incremental_update.hpp"
#include "assinatura/pdf/object_writer.hpp"
#include "assinatura/pdf/signature_container.hpp"
#include "assinatura/pdf/signature_objects.hpp"
#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "utils/certificado.hpp"

namespace chancela::pdf {
namespace {

// The holder as the listing names it, read from the certificate the signer already decoded
// (decoded here only when the caller has not).
Certificado holder_of(const SignerCertificate& certificate) {
    if (certificate.decoded == nullptr) {
        return montar_certificado(extrair_certificado(certificate.der));
    }
    CertificadoBruto entry;
    entry.nome_comum = certificate_names(certificate.decoded).common_name;
    return montar_certificado(entry);
}

constexpr std::string_view no_digest = "Erro ao gerar PDF temporário: SHA-256 indisponível";

std::optional<Sha256> finish(EVP_MD_CTX* context) {
    Sha256 digest{};
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1) {
        return std::nullopt;
    }
    return digest;
}

// The SHA-256 of the file without the <...> /Contents string of `digits` digits that starts at
// `gap`, read in place. `before_gap` has read the bytes before `from` (the posted file's) and is
// left holding the digest of the bytes before the gap, which the whole file's digest continues
// once the gap is filled.
std::optional<Sha256> covered_digest(std::span<const std::uint8_t> file, std::size_t from,
                                     std::size_t gap, std::size_t digits, EVP_MD_CTX* before_gap) {
    const std::size_t gap_end = gap + digits + 2;
    const openssl::MdCtxPtr covered(EVP_MD_CTX_new());
    if (!covered || EVP_DigestUpdate(before_gap, file.data() + from, gap - from) != 1 ||
        EVP_MD_CTX_copy_ex(covered.get(), before_gap) != 1 ||
        EVP_DigestUpdate(covered.get(), file.data() + gap_end, file.size() - gap_end) != 1) {
        return std::nullopt;
    }
    return finish(covered.get());
}

bool placeholder_at(std::span<const std::uint8_t> file, std::size_t gap, std::size_t digits) {
    if (digits == 0 || gap + digits + 2 > file.size() || file[gap] != '<' ||
        file[gap + digits + 1] != '>') {
        return false;
    }
    const auto zeros = file.subspan(gap + 1, digits);
    return std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t c) { return c == '0'; });
}

// The signature's container in `form`: the token signs `covered` itself, or in a CAdES form
// the signed attributes over it, followed by the time-stamp where the form has one.
std::expected<std::vector<std::uint8_t>, std::string>
signed_container(const SignatureFormat& form, const Sha256& covered, const DigestSigner& sign,
                 const SignerCertificate& certificate, const SigningOptions& options) {
    if (!form.signed_attributes) {
        const auto signature = sign(covered);
        if (!signature) {
            return std::unexpected(signature.error());
        }
        return build_signature_container(certificate, *signature);
    }
    const auto signer = signer_id(certificate);
    if (!signer) {
        return std::unexpected(signer.error());
    }
    const auto attributes = cades_signed_attributes(certificate, *signer, covered, form.policy);
    const auto attributes_digest = attributes.empty() ? std::nullopt : sha256(attributes);
    if (!attributes_digest) {
        return std::unexpected(std::string(no_digest));
    }
    const auto signature = sign(*attributes_digest);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    std::vector<std::uint8_t> token;
    if (form.time_stamp) {
        const auto imprint = sha256(*signature);
        if (!imprint) {
            return std::unexpected(std::string(no_digest));
        }
        auto stamped = (*options.time_stamp)(*imprint);
        if (!stamped) {
            return std::unexpected(std::move(stamped.error()));
        }
        token = std::move(*stamped);
    }
    const CadesParts parts{attributes, token};
    return build_signature_container(certificate, *signature, &parts);
}

} // namespace

std::expected<SignedFile, std::string> sign_pdf_document(PdfDocument& document,
                                                         const DigestSigner& sign,
                                                         const SignerCertificate& certificate,
                                                         const SigningOptions& options,
                                                         const std::optional<PlacedSeal>& placed) {
    const openssl::DiscardErrors discard_errors;
    const SignatureFormat& form = signature_format(options.profile);
    if (form.time_stamp && !options.time_stamp) {
        return std::unexpected(options.time_stamp.error());
    }
    std::optional<Seal> seal;
    if (options.seal) {
        auto place = placed ? std::expected<PlacedSeal, std::string>(*placed)
                            : place_seal(document, *options.seal);
        if (!place) {
            return std::unexpected(std::move(place.error()));
        }
        const Certificado holder = holder_of(certificate);
        seal = Seal{std::move(*place),
                    SealText{holder.nome, holder.documento, {}, {}, options.profile}};
    }
    if (auto added = add_signature_objects(document, form, seal); !added) {
        return std::unexpected(added.error());
    }
    const auto update = write_incremental_update(document);
    if (!update) {
        return std::unexpected(format("Erro ao gerar PDF temporário: {}", update.error()));
    }

    // The update goes after the posted bytes in the one buffer everything below works in.
    PostedFile posted = document.release_posted();
    std::string& text = posted.bytes;
    const std::size_t posted_size = text.size();
    text += update->text;
    const std::span file(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    const std::size_t digits = 2 * update->contents_bytes;
    if (!placeholder_at(file, update->contents, digits)) {
        return std::unexpected("Placeholder não encontrado no PDF");
    }
    fill_byte_range(file, *update);

    // The posted bytes' digest goes on over the update: the whole file's digest.
    EVP_MD_CTX* const whole = posted.digest.get();
    const auto digest =
        whole ? covered_digest(file, posted_size, update->contents, digits, whole) : std::nullopt;
    if (!digest) {
        return std::unexpected(std::string(no_digest));
    }
    const auto container = signed_container(form, *digest, sign, certificate, options);
    if (!container) {
        return std::unexpected(container.error());
    }
    if (container->size() > update->contents_bytes) {
        return std::unexpected("Assinatura muito grande para o placeholder");
    }
    write_hex(*container, file.begin() + static_cast<std::ptrdiff_t>(update->contents + 1));
    const std::size_t gap = update->contents;
    SignedFile signed_file{
        base64::encode(file, framing_room),
        EVP_DigestUpdate(whole, file.data() + gap, file.size() - gap) == 1 ? finish(whole)
                                                                           : std::nullopt,
    };
    console::err("PDF assinado com sucesso!");
    return signed_file;
}

} // namespace chancela::pdf
