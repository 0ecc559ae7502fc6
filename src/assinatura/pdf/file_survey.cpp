#include "assinatura/pdf/file_survey.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/qpdf_seam.hpp"

namespace chancela::pdf {
namespace {

using Handle = QPDFObjectHandle;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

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
    if (skip(is_space) == 0 || skip(is_digit) == 0 || skip(is_space) == 0) {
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

// The /T of every dictionary inside `object`, following its direct arrays and dictionaries.
void add_field_names(Handle object, std::set<std::string>& names) {
    if (object.isStream()) {
        object = object.getDict();
    }
    if (object.isDictionary()) {
        Handle name = object.getKey("/T");
        if (name.isString()) {
            names.insert(name.getUTF8Value());
        }
        for (auto& [key, value] : object.ditems()) {
            if (!value.isIndirect()) {
                add_field_names(value, names);
            }
        }
    } else if (object.isArray()) {
        for (const Handle& value : object.aitems()) {
            if (!value.isIndirect()) {
                add_field_names(value, names);
            }
        }
    }
}

bool is_regular(char c) {
    return !is_space(c) && std::string_view("()<>[]{}/%").find(c) == std::string_view::npos;
}

// Where the bytes may spell the name /T, in ascending order: the token "/T" itself, and every "#",
// for a name may write any of its letters as an escape ("/#54").
std::vector<std::size_t> possible_t_names(std::string_view text) {
    std::vector<std::size_t> at;
    for (std::size_t i = text.find('#'); i != std::string_view::npos; i = text.find('#', i + 1)) {
        at.push_back(i);
    }
    const std::size_t escapes = at.size();
    for (std::size_t i = text.find("/T"); i != std::string_view::npos; i = text.find("/T", i + 1)) {
        if (i + 2 == text.size() || !is_regular(text[i + 2])) {
            at.push_back(i);
        }
    }
    std::inplace_merge(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(escapes), at.end());
    return at;
}

// The objects that may hold a /T key: every object the bytes do not show in the clear (those in
// object streams), and those stored uncompressed whose stretch of bytes, up to the next object
// the table places after it, holds a possible /T name.
std::vector<Handle> objects_with_possible_names(QPDF& pdf, std::string_view text) {
    const auto table = pdf.getXRefTable();
    std::vector<std::size_t> starts;
    for (const auto& [id, entry] : table) {
        if (entry.getType() == 1) {
            starts.push_back(static_cast<std::size_t>(entry.getOffset()));
        }
    }
    std::sort(starts.begin(), starts.end());
    const std::vector<std::size_t> names = possible_t_names(text);
    std::vector<Handle> out;
    for (const Handle& object : pdf.getAllObjects()) {
        const auto entry = table.find(object.getObjGen());
        if (entry != table.end() && entry->second.getType() == 1) {
            const auto start = static_cast<std::size_t>(entry->second.getOffset());
            const auto next = std::upper_bound(starts.begin(), starts.end(), start);
            const std::size_t end = next == starts.end() ? text.size() : *next;
            const auto name = std::lower_bound(names.begin(), names.end(), start);
            if (name == names.end() || *name >= end) {
                continue;
            }
        }
        out.push_back(object);
    }
    return out;
}

// Whether the bytes at `offset` open object `id` ("n g obj"), as a table entry says they do.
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
        while (n < rest.size() && is_space(rest[n])) {
            ++n;
        }
        rest.remove_prefix(n);
        return n > 0;
    };
    return number(id.getObj()) && space() && number(id.getGen()) && space() &&
           rest.starts_with("obj");
}

// The first table entry that leads to another object or to none.
std::optional<QPDFObjGen> misplaced_object(QPDF& pdf, std::string_view text) {
    for (const auto& [id, entry] : pdf.getXRefTable()) {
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
    if (misplaced_object(pdf, text)) {
        return std::unexpected("The object id found did not match the requested object");
    }
    // qpdf's object count reads every object and notes every number they refer to.
    FileSurvey found;
    found.highest_number = static_cast<long long>(pdf.getObjectCount());
    if (const auto fault = take_warning(pdf); fault && needs_rebuilt_table(document.bytes())) {
        return std::unexpected(*fault);
    }
    Handle size = pdf.getTrailer().getKey("/Size");
    if (size.isInteger() && size.getIntValue() > 0) {
        found.highest_number = std::max(found.highest_number, size.getIntValue() - 1);
    }
    found.highest_number = std::max(found.highest_number, highest_number_in_bytes(text));

    for (const Handle& object : objects_with_possible_names(pdf, text)) {
        add_field_names(object, found.names);
    }
    add_names_in_bytes(text, found.names);
    return found;
}

} // namespace

std::expected<FileSurvey, std::string> survey_file(PdfDocument& document) {
    return with_qpdf([&] { return survey(document); });
}

} // namespace chancela::pdf
