#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDFObjGen.hh>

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

// A posted PDF held in memory: its bytes exactly as posted and the qpdf object model read from
// them (lazily: objects are parsed when they are first used). Move-only.
class PdfDocument {
public:
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();

    QPDF& qpdf() { return *qpdf_; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }

    // Where the file's last cross-reference section starts (its startxref) and its kind.
    std::size_t last_xref_offset() const { return last_xref_offset_; }
    XrefKind last_xref_kind() const { return last_xref_kind_; }

    // Set by add_signature_objects.
    const std::optional<SignatureObjects>& signature_objects() const { return added_; }
    void set_signature_objects(SignatureObjects added) { added_ = std::move(added); }

    // Ends the object model and hands the posted bytes over, in the buffer they were decoded in;
    // the document is spent afterwards.
    std::string release_bytes();

private:
    PdfDocument(std::string bytes, std::unique_ptr<QPDF> qpdf, std::size_t xref_offset,
                XrefKind xref_kind);

    std::string bytes_; // before qpdf_: qpdf reads from it, so it must outlive it
    std::unique_ptr<QPDF> qpdf_;
    std::size_t last_xref_offset_ = 0;
    XrefKind last_xref_kind_ = XrefKind::table;
    std::optional<SignatureObjects> added_;

    friend std::expected<PdfDocument, std::string> load_pdf_for_signing(std::string base64);
};

// Decodes the posted Base64 text (strict) into the text's own buffer, which the document then
// works in, checks that it starts with "%PDF", prints
// "PDF válido detectado ({} bytes)" to standard error and loads it with qpdf, without any
// reconstruction of a damaged cross-reference (such a file is refused, since an update would point
// into the damage). Errors: "Erro ao decodificar PDF Base64: {}", "Os dados decodificados não
// parecem ser um PDF válido." and "Erro ao carregar PDF: {}" with the fault's description.
std::expected<PdfDocument, std::string> load_pdf_for_signing(std::string base64);

} // namespace chancela::pdf
