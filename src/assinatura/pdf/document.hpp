#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/byte_source.hpp"
#include "comum/openssl.hpp"
#include "comum/posted_file.hpp"
#include "plataforma/sistema/files.hpp"

class QPDF;

namespace chancela::pdf {

// The kind of cross-reference section a file ends with; the update we append uses the same kind.
enum class XrefKind { table, stream };

// What add_signature_objects put into the document: the objects the incremental update writes.
struct SignatureObjects {
    QPDFObjGen field;
    QPDFObjGen signature;
    // Every object the update writes (new and changed), in ascending object number.
    std::vector<QPDFObjGen> written;
    // One more than the highest object number in use after adding.
    int size = 0;
};

// What a posted file holds, read once before anything is added to it (survey_file).
struct FileSurvey {
    // The highest object number the file defines or refers to: its objects, the references that
    // lead nowhere (readers take them for null, so the number is not free), the trailer's /Size
    // minus one, and every "n g R" or "n g obj" in its bytes, also where no reader looks.
    long long highest_number = 0;
    // Every field name (/T) the file holds, wherever the field hangs, and every "SignatureN" its
    // bytes hold.
    std::set<std::string> names;
};

// The posted file, decoded once (comum/posted_file.hpp).
using chancela::decode_posted_file;
using chancela::PostedFile;

// A posted PDF, in memory (its bytes exactly as posted, held here) or in a scratch file (the
// caller's, which must outlive the document), the SHA-256 context that has read its bytes, and
// the qpdf object model read from them (lazily: objects are parsed when they are first used).
// Move-only.
class PdfDocument {
public:
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();

    QPDF& qpdf() { return *qpdf_; }
    // The posted bytes, read in pieces.
    const ByteSource& source() const { return *source_; }
    // The context that has read the posted bytes (null when OpenSSL could not digest them): the
    // signing step continues a copy of it.
    const EVP_MD_CTX* posted_digest() const { return digest_.get(); }

    // Where the file's last cross-reference section starts (its startxref) and its kind.
    std::size_t last_xref_offset() const { return last_xref_offset_; }
    XrefKind last_xref_kind() const { return last_xref_kind_; }

    // The catalog the trailer's /Root names, as it was read at intake (read once, so that its
    // warnings show there and nowhere else), and what the file holds (survey_file).
    const QPDFObjectHandle& catalog() const { return catalog_; }
    const FileSurvey& survey() const { return survey_; }

    // Set by add_signature_objects.
    const std::optional<SignatureObjects>& signature_objects() const { return added_; }
    void set_signature_objects(SignatureObjects added) { added_ = std::move(added); }

    // Ends the object model and hands a file posted in memory over: its bytes in the buffer they
    // were decoded in, and their digest. The document is spent afterwards. A document read from a
    // scratch file hands over no bytes.
    PostedFile release_posted();

private:
    PdfDocument(std::unique_ptr<ByteSource> source, MemorySource* memory, openssl::MdCtxPtr digest,
                std::unique_ptr<QPDF> qpdf, std::size_t xref_offset, XrefKind xref_kind,
                const QPDFObjectHandle& catalog);

    std::unique_ptr<ByteSource> source_; // before qpdf_: qpdf reads from it, so it must outlive it
    MemorySource* memory_ = nullptr;     // source_ when the bytes are in memory
    openssl::MdCtxPtr digest_;
    std::unique_ptr<QPDF> qpdf_;
    QPDFObjectHandle catalog_; // after qpdf_: released before it
    FileSurvey survey_;
    std::size_t last_xref_offset_ = 0;
    XrefKind last_xref_kind_ = XrefKind::table;
    std::optional<SignatureObjects> added_;

    friend std::expected<PdfDocument, std::string>
    load_from_source(std::unique_ptr<ByteSource> source, MemorySource* memory,
                     openssl::MdCtxPtr digest);
};

// Checks that the posted file starts with "%PDF", prints "PDF válido detectado ({} bytes)" to
// standard error and loads it with qpdf, from the buffer it was decoded in, without any
// reconstruction of a damaged cross-reference (such a file is refused, since an update would point
// into the damage). Then runs every check that can refuse the file, so that none comes after the
// token is used: the catalog, the certification signature its /Perms /DocMDP names (one whose
// DocMDP permission is 1 allows no change, and a new signature would break it), the survey of
// what the file holds (survey_file) and the room for the signature's objects
// (room_for_signature). Errors: "Os dados decodificados não parecem ser um PDF válido.", "Erro ao
// carregar PDF: {}" with the fault's description (a cross-reference table only a rebuild could
// read among them), the catalog's ("Trailer não possui chave Root", "Root não é uma referência",
// "Erro ao obter objeto catálogo: {}" for a fault or a warning while reading it or no such
// object, "Catálogo não é um dicionário"), "O documento tem uma assinatura de certificação que
// não permite alterações (permissão DocMDP 1): uma nova assinatura a invalidaria.", "O documento
// tem uma assinatura de certificação (DocMDP) com estrutura inválida: {}" with what is wrong in
// the entry or in the objects it leads to, and room_for_signature's.
std::expected<PdfDocument, std::string> load_pdf_for_signing(PostedFile posted);

// The same for a file posted into a scratch file, `digest` being a SHA-256 context that has read
// its bytes: the file is read in pieces, never whole. `file` must outlive the document.
std::expected<PdfDocument, std::string> load_pdf_for_signing(const sistema::ScratchFile& file,
                                                             openssl::MdCtxPtr digest);

// decode_posted_file, then load_pdf_for_signing, with their errors.
std::expected<PdfDocument, std::string> load_pdf_for_signing(std::string base64);

} // namespace chancela::pdf
