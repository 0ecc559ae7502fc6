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
// `gap` (in `update`, which follows `posted_size` posted bytes). `before_gap` has read the posted
// bytes and is left holding the digest of the bytes before the gap, which the whole file's digest
// continues once the gap is filled.
std::optional<Sha256> covered_digest(std::string_view update, std::size_t gap, std::size_t digits,
                                     EVP_MD_CTX* before_gap) {
    const std::size_t gap_end = gap + digits + 2;
    const openssl::MdCtxPtr covered(EVP_MD_CTX_new());
    if (!covered || EVP_DigestUpdate(before_gap, update.data(), gap) != 1 ||
        EVP_MD_CTX_copy_ex(covered.get(), before_gap) != 1 ||
        EVP_DigestUpdate(covered.get(), update.data() + gap_end, update.size() - gap_end) != 1) {
        return std::nullopt;
    }
    return finish(covered.get());
}

bool placeholder_at(std::string_view update, std::size_t gap, std::size_t digits) {
    if (digits == 0 || gap + digits + 2 > update.size() || update[gap] != '<' ||
        update[gap + digits + 1] != '>') {
        return false;
    }
    const auto zeros = update.substr(gap + 1, digits);
    return std::all_of(zeros.begin(), zeros.end(), [](char c) { return c == '0'; });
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

std::expected<SignedUpdate, std::string> sign_pdf_update(PdfDocument& document,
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
    auto update = write_incremental_update(document);
    if (!update) {
        return std::unexpected(format("Erro ao gerar PDF temporário: {}", update.error()));
    }

    // The update is all that is written: the signed file is the posted bytes followed by it.
    const auto posted_size = static_cast<std::size_t>(document.source().size());
    std::string& text = update->text;
    const std::size_t digits = 2 * update->contents_bytes;
    if (update->contents < posted_size ||
        !placeholder_at(text, update->contents - posted_size, digits)) {
        return std::unexpected("Placeholder não encontrado no PDF");
    }
    const std::size_t gap = update->contents - posted_size;
    fill_byte_range(text, posted_size, *update);

    // The posted bytes' digest goes on over the update: the whole file's digest, with no second
    // pass over the posted bytes.
    const EVP_MD_CTX* const posted = document.posted_digest();
    const openssl::MdCtxPtr whole(EVP_MD_CTX_new());
    const auto digest = posted && whole && EVP_MD_CTX_copy_ex(whole.get(), posted) == 1
                            ? covered_digest(text, gap, digits, whole.get())
                            : std::nullopt;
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
    write_hex(*container, text.begin() + static_cast<std::ptrdiff_t>(gap + 1));
    const auto signed_digest =
        EVP_DigestUpdate(whole.get(), text.data() + gap, text.size() - gap) == 1
            ? finish(whole.get())
            : std::nullopt;
    SignedUpdate signed_update{std::move(text), posted_size, signed_digest};
    console::err("PDF assinado com sucesso!");
    return signed_update;
}

std::expected<SignedFile, std::string> sign_pdf_document(PdfDocument& document,
                                                         const DigestSigner& sign,
                                                         const SignerCertificate& certificate,
                                                         const SigningOptions& options,
                                                         const std::optional<PlacedSeal>& placed) {
    auto signed_update = sign_pdf_update(document, sign, certificate, options, placed);
    if (!signed_update) {
        return std::unexpected(std::move(signed_update.error()));
    }
    return signed_file_of(document, *signed_update);
}

SignedFile signed_file_of(PdfDocument& document, const SignedUpdate& signed_update) {
    // The update goes after the posted bytes in the buffer they were decoded in, which has room
    // for it.
    PostedFile posted = document.release_posted();
    posted.bytes += signed_update.update;
    return {base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(posted.bytes.data()),
                                     posted.bytes.size()),
                           framing_room),
            signed_update.sha256};
}

} // namespace chancela::pdf
