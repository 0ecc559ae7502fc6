#include "assinatura/pdf/file_survey.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include "assinatura/pdf/qpdf_seam.hpp"
#include "assinatura/pdf/syntax.hpp"

namespace chancela::pdf {
namespace {

using Handle = QPDFObjectHandle;

// A number too long for a long long stands for one past any limit.
long long number_value(std::string_view digits) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() ? value : std::numeric_limits<long long>::max();
}

// The object number of "n g" right before `keyword_at`, when the text there reads so.
std::optional<long long> number_before(std::string_view text, std::size_t keyword_at) {
    std::size_t at = keyword_at;
    const auto skip = [&](auto accept) {
        const std::size_t stop = at;
        while (at > 0 && accept(text[at - 1])) {
            --at;
        }
        return stop - at;
    };
    if (skip(separates_tokens) == 0 || skip(is_digit) == 0 || skip(separates_tokens) == 0) {
        return std::nullopt;
    }
    const std::size_t end = at;
    if (skip(is_digit) == 0) {
        return std::nullopt;
    }
    return number_value(text.substr(at, end - at));
}

// The highest n of every "n g R" and "n g obj" in the bytes.
long long highest_number_in_bytes(std::string_view text) {
    long long highest = 0;
    for (const std::string_view keyword : {"R", "obj"}) {
        for (std::size_t at = text.find(keyword); at != std::string_view::npos;
             at = text.find(keyword, at + 1)) {
            if (const auto number = number_before(text, at)) {
                highest = std::max(highest, *number);
            }
        }
    }
    return highest;
}

// Every "SignatureN" in the bytes: a field in a part that qpdf does not read keeps its name too.
void add_names_in_bytes(std::string_view text, std::set<std::string>& names) {
    constexpr std::string_view stem = "Signature";
    for (std::size_t at = text.find(stem); at != std::string_view::npos;
         at = text.find(stem, at + 1)) {
        std::size_t end = at + stem.size();
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
        if (end > at + stem.size()) {
            names.emplace(text.substr(at, end - at));
        }
    }
}

using XrefTable = std::map<QPDFObjGen, QPDFXRefEntry>;

// Notes what `object` holds, following its direct arrays and dictionaries: the /T of every
// dictionary and the number of every reference.
void read_object(Handle object, FileSurvey& found) {
    if (object.isStream()) {
        object = object.getDict();
    }
    const auto follow = [&found](const Handle& value) {
        if (value.isIndirect()) {
            found.highest_number =
                std::max<long long>(found.highest_number, value.getObjGen().getObj());
        } else {
            read_object(value, found);
        }
    };
    if (object.isDictionary()) {
        Handle name = object.getKey("/T");
        if (name.isString()) {
            found.names.insert(name.getUTF8Value());
        }
        // The whole map: ditems() passes over a reference to nothing, for it reads as null.
        for (const auto& [key, value] : object.getDictAsMap()) {
            follow(value);
        }
    } else if (object.isArray()) {
        for (const Handle& value : object.aitems()) {
            follow(value);
        }
    }
}

// Where the bytes may hold what only a parse sees, in ascending order: the name /T, as the token
// "/T" or behind any "#" (a name may write its letters as escapes: "/#54"), and any "%" (a comment
// may stand between the parts of a reference: "5 0 %...\nR").
std::vector<std::size_t> marks(std::string_view text) {
    std::vector<std::size_t> at;
    // Each search finds its positions in order; they are merged into those found before.
    const auto add = [&](std::string_view mark, auto accept) {
        const auto found_before = static_cast<std::ptrdiff_t>(at.size());
        for (std::size_t i = text.find(mark); i != std::string_view::npos;
             i = text.find(mark, i + 1)) {
            if (accept(i + mark.size())) {
                at.push_back(i);
            }
        }
        std::inplace_merge(at.begin(), at.begin() + found_before, at.end());
    };
    const auto anywhere = [](std::size_t) { return true; };
    add("#", anywhere);
    add("%", anywhere);
    add("/T", [&](std::size_t next) { return next == text.size() || ends_token(text[next]); });
    return at;
}

// The objects whose bytes do not tell everything: those in object streams, and those stored
// uncompressed whose stretch of bytes, up to the next object the table places after it, holds a
// mark. The plain scans of the bytes see every name and reference of the others.
std::vector<Handle> objects_to_read(QPDF& pdf, const XrefTable& table, std::string_view text) {
    std::vector<std::size_t> starts;
    for (const auto& [id, entry] : table) {
        if (entry.getType() == 1) {
            starts.push_back(static_cast<std::size_t>(entry.getOffset()));
        }
    }
    std::sort(starts.begin(), starts.end());
    const std::vector<std::size_t> marked = marks(text);
    std::vector<Handle> out;
    for (const auto& [id, entry] : table) {
        if (entry.getType() == 1) {
            const auto start = static_cast<std::size_t>(entry.getOffset());
            const auto next = std::upper_bound(starts.begin(), starts.end(), start);
            const std::size_t end = next == starts.end() ? text.size() : *next;
            const auto mark = std::lower_bound(marked.begin(), marked.end(), start);
            if (mark == marked.end() || *mark >= end) {
                continue;
            }
        }
        out.push_back(pdf.getObject(id));
    }
    return out;
}

// Whether the bytes at `offset` open object `id` ("n g obj") as qpdf reads a header (or more
// strictly: only the spaces of the standard between the parts).
bool opens_object(std::string_view text, std::size_t offset, QPDFObjGen id) {
    if (offset >= text.size()) {
        return false;
    }
    std::string_view rest = text.substr(offset);
    const auto number = [&rest](int expected) {
        std::size_t digits = 0;
        while (digits < rest.size() && is_digit(rest[digits])) {
            ++digits;
        }
        const bool same = digits > 0 && number_value(rest.substr(0, digits)) == expected;
        rest.remove_prefix(digits);
        return same;
    };
    const auto space = [&rest] {
        std::size_t n = 0;
        while (n < rest.size() && is_white_space(rest[n])) {
            ++n;
        }
        rest.remove_prefix(n);
        return n > 0;
    };
    // "objx" is another word: qpdf would have to rebuild the table to find the object.
    return number(id.getObj()) && space() && number(id.getGen()) && space() &&
           rest.starts_with("obj") && (rest.size() == 3 || ends_token(rest[3]));
}

// The first table entry that leads to another object or to none.
std::optional<QPDFObjGen> misplaced_object(const XrefTable& table, std::string_view text) {
    for (const auto& [id, entry] : table) {
        if (entry.getType() == 1 &&
            !opens_object(text, static_cast<std::size_t>(entry.getOffset()), id)) {
            return id;
        }
    }
    return std::nullopt;
}

// Whether a load that may rebuild the cross-reference table has to.
bool needs_rebuilt_table(std::span<const std::uint8_t> file) {
    const auto rebuilt = with_qpdf([&] {
        QPDF recovering;
        recovering.setSuppressWarnings(true);
        recovering.processMemoryFile("PDF", reinterpret_cast<const char*>(file.data()),
                                     file.size());
        (void)recovering.getObjectCount();
        const auto warnings = recovering.getWarnings();
        return std::any_of(warnings.begin(), warnings.end(), [](const QPDFExc& warning) {
            return warning.getMessageDetail().find("reconstruct cross-reference") !=
                   std::string::npos;
        });
    });
    return !rebuilt || *rebuilt;
}

std::expected<FileSurvey, std::string> survey(PdfDocument& document) {
    QPDF& pdf = document.qpdf();
    const std::string_view text(reinterpret_cast<const char*>(document.bytes().data()),
                                document.bytes().size());
    const XrefTable table = pdf.getXRefTable();
    if (misplaced_object(table, text)) {
        return std::unexpected("The object id found did not match the requested object");
    }
    // Every entry opens its object, so qpdf finds each object where the table says. It reads
    // the objects whose bytes do not tell everything; the rest is read from the bytes.
    FileSurvey found;
    if (!table.empty()) {
        found.highest_number = table.rbegin()->first.getObj();
    }
    read_object(pdf.getTrailer(), found);
    for (const Handle& object : objects_to_read(pdf, table, text)) {
        found.highest_number =
            std::max<long long>(found.highest_number, object.getObjGen().getObj());
        read_object(object, found);
    }
    // A fault inside an object leaves the table sound; any other is refused.
    if (const auto fault = take_warning(pdf); fault && needs_rebuilt_table(document.bytes())) {
        return std::unexpected(*fault);
    }
    Handle size = pdf.getTrailer().getKey("/Size");
    if (size.isInteger() && size.getIntValue() > 0) {
        found.highest_number = std::max(found.highest_number, size.getIntValue() - 1);
    }
    found.highest_number = std::max(found.highest_number, highest_number_in_bytes(text));
    add_names_in_bytes(text, found.names);
    return found;
}

} // namespace

std::expected<FileSurvey, std::string> survey_file(PdfDocument& document) {
    return with_qpdf([&] { return survey(document); });
}

} // namespace chancela::pdf
