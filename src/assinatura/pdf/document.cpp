#include "assinatura/pdf/document.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/byte_source.hpp"
#include "assinatura/pdf/file_survey.hpp"
#include "assinatura/pdf/qpdf_seam.hpp"
#include "assinatura/pdf/signature_objects.hpp"
#include "assinatura/pdf/syntax.hpp"
#include "comum/console.hpp"
#include "comum/text.hpp"

namespace chancela::pdf {
namespace {

using Handle = QPDFObjectHandle;

struct LastXref {
    std::size_t offset;
    XrefKind kind;
    QPDFObjGen stream; // the cross-reference stream's object, for that kind
};

// The offset that the file's last "startxref" gives, as qpdf reads it: the last keyword in the
// last 1024 bytes that stands as a word of its own and is followed by a number ("startxref407"
// and "startxref 407x" are passed over, as qpdf passes over them). Nothing when there is none, or
// when qpdf could read the number otherwise: here it may follow only white space, where qpdf also
// takes a comment or a sign.
std::optional<std::size_t> startxref_offset(std::string_view text) {
    constexpr std::string_view keyword = "startxref";
    const std::size_t tail = text.size() > 1024 ? text.size() - 1024 : 0;
    for (std::size_t at = text.rfind(keyword); at != std::string_view::npos && at >= tail;
         at = at == 0 ? std::string_view::npos : text.rfind(keyword, at - 1)) {
        std::size_t digits = at + keyword.size();
        if (digits < text.size() && !ends_token(text[digits])) {
            continue;
        }
        while (digits < text.size() && separates_tokens(text[digits])) {
            ++digits;
        }
        if (digits < text.size() &&
            std::string_view("%+-").find(text[digits]) != std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t end = digits;
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
        if (end == digits || (end < text.size() && !ends_token(text[end]))) {
            continue;
        }
        std::size_t offset = 0;
        if (std::from_chars(text.data() + digits, text.data() + end, offset).ec != std::errc()) {
            return std::nullopt;
        }
        return offset;
    }
    return std::nullopt;
}

// The section that starts at `text` (read at the last startxref), when `text` tells: nothing when
// it ends before that is known and is not the end of the file.
std::optional<std::optional<LastXref>> section_at(std::string_view text, bool to_end,
                                                  std::size_t offset) {
    // What is read below never goes more than four bytes past `reach`.
    std::size_t reach = 0;
    const auto decided = [&](std::optional<LastXref> found) {
        return !to_end && reach + 4 >= text.size() ? std::nullopt
                                                   : std::optional<std::optional<LastXref>>(found);
    };
    std::size_t section = 0;
    while (section < text.size() && is_white_space(text[section])) {
        ++section;
    }
    reach = section;
    if (text.substr(section).starts_with("xref")) {
        return decided(LastXref{offset, XrefKind::table, QPDFObjGen()});
    }
    // "n g obj": the object that must be the cross-reference stream.
    int number = 0;
    int generation = 0;
    const char* at_text = text.data() + section;
    const char* const end = text.data() + text.size();
    const auto read_number = [&](int& value) {
        const auto [stop, fault] = std::from_chars(at_text, end, value);
        const bool read =
            fault == std::errc() && stop != at_text && stop < end && is_white_space(*stop);
        at_text = stop;
        while (at_text < end && is_white_space(*at_text)) {
            ++at_text;
        }
        reach = static_cast<std::size_t>(at_text - text.data());
        return read;
    };
    // from_chars stops at the first character that is no digit, or past the digits that
    // overflow: either lies within `reach`.
    if (read_number(number) && read_number(generation) &&
        std::string_view(at_text, static_cast<std::size_t>(end - at_text)).starts_with("obj")) {
        return decided(LastXref{offset, XrefKind::stream, QPDFObjGen(number, generation)});
    }
    return decided(std::nullopt);
}

// Where the update's /Prev points and which kind of section the update must write: the section
// at the last startxref, which qpdf has read already.
std::expected<std::optional<LastXref>, std::string> find_last_xref(const ByteSource& source) {
    constexpr std::size_t tail_length = 1024;
    const std::uint64_t size = source.size();
    const std::uint64_t tail_start = size > tail_length ? size - tail_length : 0;
    const auto tail = read_bytes(source, tail_start, tail_length);
    if (!tail) {
        return std::unexpected(tail.error());
    }
    const auto found = startxref_offset(*tail);
    if (!found || *found >= size) {
        return std::nullopt;
    }
    const std::size_t offset = *found;
    return decide_over<std::optional<LastXref>>(
        source, offset, 256,
        [offset](std::string_view text, bool to_end) { return section_at(text, to_end, offset); });
}

// Whether qpdf reads the object named at the last startxref as a cross-reference stream there:
// an update's /Prev must point at a section readers can read.
bool is_xref_stream_at(QPDF& pdf, const LastXref& last) {
    const auto table = pdf.getXRefTable();
    const auto entry = table.find(last.stream);
    if (entry == table.end() || entry->second.getType() != 1) {
        return false;
    }
    QPDFObjectHandle object = pdf.getObject(last.stream);
    return object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/XRef");
}

// Where qpdf takes the file to begin: the first "%PDF-n.m" among the first 1024 bytes. Bytes
// before it are left out and every offset counts from there, so an update written for the
// posted bytes would point elsewhere for readers: such a file is refused. Read on the file's
// first bytes `text`: nothing when they end in the middle of a version and are not the whole
// file.
std::optional<std::size_t> header_offset(std::string_view text, bool to_end) {
    constexpr std::string_view header = "%PDF-";
    bool short_text = false;
    const auto digits_at = [&](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
        short_text = short_text || (end >= text.size() && !to_end);
        return end - at;
    };
    for (std::size_t at = text.find(header); at != std::string_view::npos && at < 1024;
         at = text.find(header, at + 1)) {
        const std::size_t major = digits_at(at + header.size());
        const std::size_t dot = at + header.size() + major;
        if (major > 0 && dot < text.size() && text[dot] == '.' && digits_at(dot + 1) > 0) {
            return short_text ? std::nullopt : std::optional<std::size_t>(at);
        }
    }
    return short_text ? std::nullopt : std::optional<std::size_t>(0);
}

// The catalog, or the text that refuses it (see PdfDocument::catalog); a fault while it is read
// is left to the caller.
std::expected<Handle, std::string> read_catalog(QPDF& pdf) {
    // The entry as written: an indirect reference is not followed yet.
    Handle root = pdf.getTrailer().getKey("/Root");
    if (!root.isIndirect()) {
        return std::unexpected(root.isNull() ? "Trailer não possui chave Root"
                                             : "Root não é uma referência");
    }
    // Warnings kept before are not the catalog's.
    (void)take_warning(pdf);
    const bool catalog_is_dictionary = root.isDictionary();
    if (const auto fault = take_warning(pdf)) {
        return std::unexpected(format("Erro ao obter objeto catálogo: {}", *fault));
    }
    if (!catalog_is_dictionary) {
        // A reference to an object the file lacks is a catalog that cannot be fetched.
        if (!pdf.getXRefTable().contains(root.getObjGen())) {
            return std::unexpected(
                "Erro ao obter objeto catálogo: A required object was not found");
        }
        return std::unexpected("Catálogo não é um dicionário");
    }
    return root;
}

// The entry `key` of `dictionary` as readers take it: a missing entry and a direct null are
// absent; a reference stands as written even when it leads to nothing.
std::optional<Handle> entry(Handle dictionary, const std::string& key) {
    Handle value = dictionary.getKey(key);
    if (!value.isIndirect() && value.isNull()) {
        return std::nullopt;
    }
    return value;
}

// The DocMDP permission of the certification signature the catalog's /Perms /DocMDP names (2
// when its parameters leave /P out), nothing when the catalog names none, or what keeps the
// entry from being read with certainty. The signature's /Reference must hold exactly one
// reference with /TransformMethod /DocMDP.
std::expected<std::optional<long long>, std::string> docmdp_permission(const Handle& catalog) {
    auto perms = entry(catalog, "/Perms");
    if (!perms) {
        return std::nullopt;
    }
    if (!perms->isDictionary()) {
        return std::unexpected("/Perms não é um dicionário");
    }
    auto signature = entry(*perms, "/DocMDP");
    if (!signature) {
        return std::nullopt;
    }
    if (!signature->isDictionary()) {
        return std::unexpected("/DocMDP não leva a um dicionário de assinatura");
    }
    Handle references = signature->getKey("/Reference");
    if (!references.isArray()) {
        return std::unexpected("a assinatura não tem um array /Reference");
    }
    std::optional<Handle> docmdp;
    for (Handle reference : references.aitems()) {
        if (!reference.isDictionary()) {
            return std::unexpected("/Reference tem um item que não é um dicionário");
        }
        if (!reference.getKey("/TransformMethod").isNameAndEquals("/DocMDP")) {
            continue;
        }
        if (docmdp) {
            return std::unexpected("/Reference tem mais de uma referência /DocMDP");
        }
        docmdp = reference;
    }
    if (!docmdp) {
        return std::unexpected("/Reference não tem uma referência /DocMDP");
    }
    auto parameters = entry(*docmdp, "/TransformParams");
    if (!parameters) {
        return 2;
    }
    if (!parameters->isDictionary()) {
        return std::unexpected("/TransformParams não é um dicionário");
    }
    auto permission = entry(*parameters, "/P");
    if (!permission) {
        return 2;
    }
    if (!permission->isInteger() || permission->getIntValue() < 1 ||
        permission->getIntValue() > 3) {
        return std::unexpected("/P não é 1, 2 ou 3");
    }
    return permission->getIntValue();
}

// Refuses a document whose certification signature allows no change, or whose certification
// entry cannot be read with certainty: a fault or a warning while reading it means damage that
// readers may take otherwise.
std::expected<void, std::string> check_certification(QPDF& pdf, const Handle& catalog) {
    const auto permission = with_qpdf([&] { return docmdp_permission(catalog); });
    // Damage qpdf read past tells more than what it left behind.
    auto fault = take_warning(pdf);
    if (!fault && !permission) {
        fault = permission.error();
    }
    if (fault) {
        return std::unexpected(format(
            "O documento tem uma assinatura de certificação (DocMDP) com estrutura inválida: {}",
            *fault));
    }
    if (*permission == 1) {
        return std::unexpected("O documento tem uma assinatura de certificação que não permite "
                               "alterações (permissão DocMDP 1): uma nova assinatura a "
                               "invalidaria.");
    }
    return {};
}

} // namespace

PdfDocument::PdfDocument(std::unique_ptr<ByteSource> source, MemorySource* memory,
                         openssl::MdCtxPtr digest, std::unique_ptr<QPDF> qpdf,
                         std::size_t xref_offset, XrefKind xref_kind, const Handle& catalog)
    : source_(std::move(source)), memory_(memory), digest_(std::move(digest)),
      qpdf_(std::move(qpdf)), catalog_(catalog), last_xref_offset_(xref_offset),
      last_xref_kind_(xref_kind) {}

PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;

PdfDocument& PdfDocument::operator=(PdfDocument&& other) noexcept {
    // The old model goes before the bytes it reads from.
    catalog_ = other.catalog_; // a handle: copying it shares the object
    qpdf_ = std::move(other.qpdf_);
    source_ = std::move(other.source_);
    memory_ = std::exchange(other.memory_, nullptr);
    digest_ = std::move(other.digest_);
    last_xref_offset_ = other.last_xref_offset_;
    survey_ = std::move(other.survey_);
    last_xref_kind_ = other.last_xref_kind_;
    added_ = std::move(other.added_);
    return *this;
}
PdfDocument::~PdfDocument() = default;

PostedFile PdfDocument::release_posted() {
    qpdf_.reset();
    return {memory_ != nullptr ? std::move(memory_->bytes()) : std::string(), std::move(digest_)};
}

// Loads the posted bytes `source` holds (load_pdf_for_signing); `memory` is the source when it
// holds them in memory.
std::expected<PdfDocument, std::string> load_from_source(std::unique_ptr<ByteSource> source,
                                                         MemorySource* memory,
                                                         openssl::MdCtxPtr digest) {
    const auto start = read_bytes(*source, 0, 4);
    if (!start) {
        return std::unexpected(format("Erro ao carregar PDF: {}", start.error()));
    }
    if (*start != "%PDF") {
        return std::unexpected("Os dados decodificados não parecem ser um PDF válido.");
    }
    console::err(format("PDF válido detectado ({} bytes)", source->size()));

    const auto header = decide_over<std::size_t>(*source, 0, 2048, header_offset);
    if (!header) {
        return std::unexpected(format("Erro ao carregar PDF: {}", header.error()));
    }
    if (*header != 0) {
        return std::unexpected("Erro ao carregar PDF: Invalid file header");
    }
    auto qpdf = with_qpdf([&] {
        auto model = std::make_unique<QPDF>();
        model->setSuppressWarnings(true);
        // A damaged cross-reference must be refused, not rebuilt: the update's /Prev would
        // point into the damage.
        model->setAttemptRecovery(false);
        model->processInputSource(make_input_source(*source));
        return model;
    });
    if (!qpdf) {
        return std::unexpected(format("Erro ao carregar PDF: {}", qpdf.error()));
    }
    const auto last_xref = find_last_xref(*source);
    if (!last_xref) {
        return std::unexpected(format("Erro ao carregar PDF: {}", last_xref.error()));
    }
    if (!*last_xref ||
        ((*last_xref)->kind == XrefKind::stream &&
         !with_qpdf([&] { return is_xref_stream_at(**qpdf, **last_xref); }).value_or(false))) {
        return std::unexpected("Erro ao carregar PDF: Invalid file trailer");
    }
    std::expected<Handle, std::string> catalog;
    if (const auto ran = with_qpdf([&] { catalog = read_catalog(**qpdf); }); !ran) {
        return std::unexpected(format("Erro ao obter objeto catálogo: {}", ran.error()));
    }
    if (!catalog) {
        return std::unexpected(catalog.error());
    }
    if (const auto certified = check_certification(**qpdf, *catalog); !certified) {
        return std::unexpected(certified.error());
    }
    PdfDocument document(std::move(source), memory, std::move(digest), std::move(*qpdf),
                         (*last_xref)->offset, (*last_xref)->kind, *catalog);
    auto survey = survey_file(document);
    if (!survey) {
        return std::unexpected(format("Erro ao carregar PDF: {}", survey.error()));
    }
    if (auto room = room_for_signature(document, *survey); !room) {
        return std::unexpected(room.error());
    }
    document.survey_ = std::move(*survey);
    return document;
}

std::expected<PdfDocument, std::string> load_pdf_for_signing(PostedFile posted) {
    std::string& bytes = posted.bytes;
    if (!bytes.starts_with("%PDF")) {
        return std::unexpected("Os dados decodificados não parecem ser um PDF válido.");
    }
    // Room for the incremental update (its /Contents placeholder alone is 16 KiB, 64 KiB for a
    // CAdES profile), so that the signed file is written in this same buffer: a text of some KiB
    // has less room than that.
    constexpr std::size_t update_room = 128 * 1024;
    bytes.reserve(bytes.size() + update_room);
    auto memory = std::make_unique<MemorySource>(std::move(bytes));
    MemorySource* const held = memory.get();
    return load_from_source(std::move(memory), held, std::move(posted.digest));
}

std::expected<PdfDocument, std::string> load_pdf_for_signing(const sistema::ScratchFile& file,
                                                             openssl::MdCtxPtr digest) {
    return load_from_source(std::make_unique<ScratchSource>(file), nullptr, std::move(digest));
}

std::expected<PdfDocument, std::string> load_pdf_for_signing(std::string base64) {
    auto posted = decode_posted_file(std::move(base64));
    if (!posted) {
        return std::unexpected(std::move(posted.error()));
    }
    return load_pdf_for_signing(std::move(*posted));
}

} // namespace chancela::pdf
