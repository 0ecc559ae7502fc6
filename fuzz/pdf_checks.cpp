#include "pdf_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/sign_document.hpp"
#include "assinatura/pdf/signature_objects.hpp"
#include "check.hpp"
#include "comum/base64.hpp"
#include "comum/text.hpp"
#include "test_certificate.hpp"

namespace chancela::fuzz::pdf {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Handle = QPDFObjectHandle;

// The highest object number a reader must accept.
constexpr long long highest_object_number = 8'388'607;
// How far the walks below follow /Kids, /Parent and nested values.
constexpr int deepest = 64;
constexpr std::size_t most_nodes = 20'000;

std::string_view text_of(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool is_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
bool is_regular(char c) {
    return !is_space(c) && !is_delimiter(c);
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A run of at most 18 digits at `at` (moved past it).
std::optional<long long> number_at(std::string_view text, std::size_t& at) {
    std::size_t end = at;
    long long value = 0;
    while (end < text.size() && is_digit(text[end])) {
        if (end - at == 18) {
            return std::nullopt;
        }
        value = value * 10 + (text[end] - '0');
        ++end;
    }
    if (end == at) {
        return std::nullopt;
    }
    at = end;
    return value;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    return at;
}

// White space and comments, as qpdf's tokenizer skips them before a token.
std::size_t skip_spaces_and_comments(std::string_view text, std::size_t at) {
    for (;;) {
        at = skip_spaces(text, at);
        if (at >= text.size() || text[at] != '%') {
            return at;
        }
        while (at < text.size() && text[at] != '\n' && text[at] != '\r') {
            ++at;
        }
    }
}

bool keyword_at(std::string_view text, std::size_t at, std::string_view keyword) {
    return text.substr(at).starts_with(keyword) &&
           (at + keyword.size() == text.size() || !is_regular(text[at + keyword.size()]));
}

// Whether "n g obj" for `id` stands at `offset`, as a reader that trusts the cross-reference
// finds it.
bool object_header_at(std::string_view text, qpdf_offset_t offset, QPDFObjGen id) {
    if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) {
        return false;
    }
    std::size_t at = skip_spaces_and_comments(text, static_cast<std::size_t>(offset));
    const auto number = number_at(text, at);
    if (!number || *number != id.getObj() || at >= text.size() || !is_space(text[at])) {
        return false;
    }
    at = skip_spaces_and_comments(text, at);
    const auto generation = number_at(text, at);
    if (!generation || *generation != id.getGen()) {
        return false;
    }
    // What follows "obj" is the object's business: qpdf reads "5 0 obj\v<<" as object 5.
    return text.substr(skip_spaces_and_comments(text, at)).starts_with("obj");
}

// Object numbers that the text of a file names outside stream data, in "n g R" and "n g obj".
void scan_object_numbers(std::string_view text, std::set<long long>& numbers) {
    std::size_t at = 0;
    char before = ' '; // the last character that is not white space
    while (at < text.size()) {
        const char c = text[at];
        if (c == 's' && before == '>' && text.substr(at).starts_with("stream") &&
            at + 6 < text.size() && (text[at + 6] == '\r' || text[at + 6] == '\n')) {
            const std::size_t end = text.find("endstream", at + 6);
            if (end == std::string_view::npos) {
                return;
            }
            at = end + 9;
            before = 'm';
            continue;
        }
        if (is_digit(c) && (at == 0 || !is_regular(text[at - 1]))) {
            std::size_t end = at;
            const auto number = number_at(text, end);
            if (!number) {
                // Too long to be an object number.
                while (end < text.size() && is_digit(text[end])) {
                    ++end;
                }
            }
            std::size_t next = end;
            if (number && next < text.size() && is_space(text[next])) {
                next = skip_spaces(text, next);
                const auto generation = number_at(text, next);
                if (generation && next < text.size() && is_space(text[next])) {
                    next = skip_spaces(text, next);
                    if (keyword_at(text, next, "R") || keyword_at(text, next, "obj")) {
                        numbers.insert(*number);
                    }
                }
            }
            // Past the first number only: "1 0 2 0 R" still finds 2.
            before = text[end - 1];
            at = end;
            continue;
        }
        if (!is_space(c)) {
            before = c;
        }
        ++at;
    }
}

std::unique_ptr<QPDF> open_pdf(Bytes file, const char* description, std::string& fault) {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    pdf->setAttemptRecovery(false);
    try {
        pdf->processMemoryFile(description, reinterpret_cast<const char*>(file.data()),
                               file.size());
    } catch (const std::exception& e) {
        fault = e.what();
        return nullptr;
    }
    return pdf;
}

std::string describe(QPDFObjGen id) {
    return format("{} {}", id.getObj(), id.getGen());
}

// Reads a value of the object model: a fault of qpdf (damage it cannot read past) gives
// `otherwise`.
template <typename Read, typename T> T guarded(Read&& read, const T& otherwise) {
    try {
        return read();
    } catch (const std::exception&) {
        return otherwise;
    }
}

bool is_dictionary(Handle h) {
    return guarded([&] { return h.isDictionary(); }, false);
}
bool is_array(Handle h) {
    return guarded([&] { return h.isArray(); }, false);
}
bool is_name(Handle h, std::string_view name) {
    return guarded([&] { return h.isName() && h.getName() == name; }, false);
}
std::optional<std::string> string_value(Handle h) {
    return guarded(
        [&]() -> std::optional<std::string> {
            return h.isString() ? std::optional(h.getUTF8Value()) : std::nullopt;
        },
        std::optional<std::string>());
}
std::vector<Handle> items(Handle array) {
    return guarded(
        [&] { return is_array(array) ? array.getArrayAsVector() : std::vector<Handle>{}; },
        std::vector<Handle>{});
}
Handle key(Handle dictionary, const std::string& name) {
    return guarded(
        [&] { return is_dictionary(dictionary) ? dictionary.getKey(name) : Handle::newNull(); },
        Handle::newNull());
}

// Object numbers the posted file uses or refers to, from its text and from its object model
// (which also sees into object streams): every cross-reference entry and every reference held
// by an object it defines, also references that lead nowhere.
std::set<long long> numbers_in_use(std::string_view text, QPDF& pdf) {
    std::set<long long> numbers;
    scan_object_numbers(text, numbers);
    std::vector<Handle> pending;
    const auto add_children = [&](Handle h) {
        if (h.isArray()) {
            for (const Handle& item : h.getArrayAsVector()) {
                pending.push_back(item);
            }
        } else if (h.isDictionary() || h.isStream()) {
            Handle dictionary = h.isStream() ? h.getDict() : h;
            for (const auto& [name, value] : dictionary.getDictAsMap()) {
                pending.push_back(value);
            }
        }
    };
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        numbers.insert(id.getObj());
        try {
            add_children(pdf.getObjectByObjGen(id));
            std::size_t visited = 0;
            while (!pending.empty() && ++visited < most_nodes) {
                Handle h = pending.back();
                pending.pop_back();
                if (h.isIndirect()) {
                    numbers.insert(h.getObjGen().getObj());
                } else {
                    add_children(h);
                }
            }
        } catch (const std::exception&) {
            // An object qpdf cannot read names nothing it can see.
        }
        pending.clear();
    }
    return numbers;
}

// The posted file must not have needed a rebuilt cross-reference: each entry points at its
// object, and each object in an object stream can be read.
void check_no_reconstruction_needed(std::string_view posted, QPDF& pdf) {
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 1) {
            FUZZ_CHECK(object_header_at(posted, entry.getOffset(), id),
                       format("the service signed a file whose cross-reference entry {} points at "
                              "offset {}, where that object does not start (the file needs its "
                              "cross-reference rebuilt)",
                              describe(id), std::to_string(entry.getOffset())));
        } else if (entry.getType() == 2) {
            std::string fault;
            try {
                (void)pdf.getObjectByObjGen(id).getTypeCode();
            } catch (const std::exception& e) {
                fault = e.what();
            }
            FUZZ_CHECK(fault.empty(), format("the service signed a file whose object {} in object "
                                             "stream {} cannot be read: {}",
                                             describe(id), entry.getObjStreamNumber(), fault));
        }
    }
}

struct ByteRange {
    std::size_t at = 0; // of "/ByteRange"
    std::array<long long, 4> values{};
};

// The last /ByteRange of the update's objects, which must read [0 a b c]: the last one before
// the cross-reference section the update ends with. That section's trailer entries (/ID, /Info,
// /Encrypt) are the posted file's, as qpdf read them, and may hold any name.
ByteRange last_byte_range(std::string_view file, std::size_t posted_size) {
    const std::size_t keyword = file.rfind("startxref");
    std::size_t after = keyword == std::string_view::npos ? file.size() : keyword + 9;
    after = skip_spaces(file, after);
    const auto section = number_at(file, after);
    FUZZ_CHECK(section.has_value() && *section > 0 &&
                   static_cast<std::size_t>(*section) <= file.size(),
               "the signed file does not end with the offset of its cross-reference section");
    const std::string_view objects = file.substr(0, static_cast<std::size_t>(*section));
    ByteRange range;
    // The name itself, not a longer one that starts like it.
    range.at = objects.rfind("/ByteRange");
    while (range.at != std::string_view::npos && range.at + 10 < objects.size() &&
           is_regular(objects[range.at + 10])) {
        range.at =
            range.at == 0 ? std::string_view::npos : objects.rfind("/ByteRange", range.at - 1);
    }
    FUZZ_CHECK(range.at != std::string_view::npos && range.at >= posted_size,
               format("no /ByteRange in the update (last one at {})",
                      range.at == std::string_view::npos ? std::string("none")
                                                         : std::to_string(range.at)));
    std::size_t at = skip_spaces(file, range.at + 10);
    FUZZ_CHECK(at < file.size() && file[at] == '[', "/ByteRange is not followed by '['");
    for (long long& value : range.values) {
        at = skip_spaces(file, at + (&value == range.values.data() ? 1 : 0));
        const auto number = number_at(file, at);
        FUZZ_CHECK(number.has_value(),
                   format("/ByteRange holds something else than four offsets at {}", at));
        value = *number;
    }
    at = skip_spaces(file, at);
    FUZZ_CHECK(at < file.size() && file[at] == ']', "/ByteRange has more than four values");
    return range;
}

// /ByteRange [0 a b c] leaves out exactly the <hex> /Contents string of the signature dictionary.
void check_byte_range(std::string_view file, std::size_t posted_size, const ByteRange& range) {
    const auto [zero, a, b, c] = range.values;
    const std::string shown =
        format("/ByteRange [{} {} {} {}] in a file of {} bytes", zero, a, b, c, file.size());
    FUZZ_CHECK(zero == 0, shown);
    FUZZ_CHECK(a >= static_cast<long long>(posted_size) && b > a + 1 &&
                   static_cast<unsigned long long>(b) <= file.size(),
               shown + ": the gap is not inside the update");
    FUZZ_CHECK(static_cast<unsigned long long>(b) + static_cast<unsigned long long>(c) ==
                   file.size(),
               shown + ": b + c is not the length of the file");
    FUZZ_CHECK(file[a] == '<' && file[b - 1] == '>', shown + ": the gap is not a <...> string");
    const std::string_view digits = file.substr(a + 1, b - a - 2);
    FUZZ_CHECK(std::all_of(digits.begin(), digits.end(), is_hex),
               shown + ": non-hexadecimal byte in the gap");
    FUZZ_CHECK(digits.size() == 2 * chancela::pdf::placeholder_bytes,
               format("{}: the gap holds {} digits", shown, digits.size()));
    // The string is the /Contents of the dictionary that holds this /ByteRange.
    std::size_t before = a;
    while (before > 0 && is_space(file[before - 1])) {
        --before;
    }
    FUZZ_CHECK(before >= 9 && file.substr(before - 9, 9) == "/Contents",
               shown + ": the gap is not the /Contents value");
    const std::size_t dictionary_end = file.find(">>", b);
    FUZZ_CHECK(dictionary_end != std::string_view::npos && range.at < dictionary_end &&
                   file.rfind("obj", a) == file.rfind("obj", range.at),
               shown + ": /ByteRange and /Contents are not in the same object");
    FUZZ_CHECK(digits.starts_with("30"), shown + ": no DER container was written into /Contents");
}

// Fields and their fully qualified names.
struct Fields {
    struct Field {
        std::string name;
        bool listed = false; // reached from the AcroForm's /Fields
    };
    std::map<QPDFObjGen, Field> by_object;
    int direct = 0; // direct dictionaries get their own numbers below zero
};

// The node itself or the first ancestor (by /Parent) that has a /T: the field a widget belongs to.
std::optional<Handle> field_of(Handle node) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < deepest && is_dictionary(node); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
            return std::nullopt;
        }
        if (string_value(key(node, "/T"))) {
            return node;
        }
        node = key(node, "/Parent");
    }
    return std::nullopt;
}

bool has_field_type(Handle node) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < deepest && is_dictionary(node); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
            return false;
        }
        if (!key(node, "/FT").isNull()) {
            return true;
        }
        node = key(node, "/Parent");
    }
    return false;
}

// The partial names from the field up through its /Parent chain, joined by '.'.
std::string qualified_name(Handle field) {
    std::vector<std::string> names;
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < deepest && is_dictionary(field); ++depth) {
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) {
            break;
        }
        if (const auto name = string_value(key(field, "/T"))) {
            names.push_back(*name);
        }
        field = key(field, "/Parent");
    }
    std::string joined;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!joined.empty()) {
            joined += '.';
        }
        joined += *name;
    }
    return joined;
}

void add_field(Fields& fields, const Handle& field, bool listed) {
    const QPDFObjGen id = field.isIndirect() ? field.getObjGen() : QPDFObjGen(-++fields.direct, 0);
    auto& entry = fields.by_object[id];
    entry.name = qualified_name(field);
    entry.listed = entry.listed || listed;
}

// Every field the AcroForm's /Fields reaches (through /Kids), and every field a widget on a page
// belongs to, also when the form does not list it.
Fields find_fields(QPDF& pdf) {
    Fields fields;
    Handle root = guarded([&] { return pdf.getTrailer().getKey("/Root"); }, Handle::newNull());
    std::size_t budget = most_nodes;

    std::vector<std::pair<Handle, int>> pending;
    std::set<QPDFObjGen> seen;
    for (const Handle& field : items(key(key(root, "/AcroForm"), "/Fields"))) {
        pending.emplace_back(field, 0);
    }
    while (!pending.empty() && --budget > 0) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!is_dictionary(node) || (node.isIndirect() && !seen.insert(node.getObjGen()).second)) {
            continue;
        }
        if (string_value(key(node, "/T"))) {
            add_field(fields, node, true);
        }
        if (depth < deepest) {
            for (const Handle& kid : items(key(node, "/Kids"))) {
                pending.emplace_back(kid, depth + 1);
            }
        }
    }

    seen.clear();
    pending.emplace_back(key(root, "/Pages"), 0);
    while (!pending.empty() && --budget > 0) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!is_dictionary(node) || (node.isIndirect() && !seen.insert(node.getObjGen()).second)) {
            continue;
        }
        for (const Handle& annotation : items(key(node, "/Annots"))) {
            if (has_field_type(annotation) || is_name(key(annotation, "/Subtype"), "/Widget")) {
                if (const auto field = field_of(annotation)) {
                    add_field(fields, *field, false);
                }
            }
        }
        if (depth < deepest) {
            for (const Handle& kid : items(key(node, "/Kids"))) {
                pending.emplace_back(kid, depth + 1);
            }
        }
    }
    return fields;
}

// Whether two values hold the same; references compare by object, and a reference that leads
// nowhere in its file is null, as is a missing dictionary entry.
std::optional<std::string> difference(Handle a, const std::set<QPDFObjGen>& a_defined, Handle b,
                                      const std::set<QPDFObjGen>& b_defined, int depth = 0) {
    if (a.isIndirect() && !a_defined.contains(a.getObjGen())) {
        a = Handle::newNull();
    }
    if (b.isIndirect() && !b_defined.contains(b.getObjGen())) {
        b = Handle::newNull();
    }
    if (a.isIndirect() || b.isIndirect()) {
        if (a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen()) {
            return std::nullopt;
        }
        return format("{} became {}", a.isIndirect() ? describe(a.getObjGen()) + " R" : a.unparse(),
                      b.isIndirect() ? describe(b.getObjGen()) + " R" : b.unparse());
    }
    const auto mismatch = [&] { return format("{} became {}", a.unparse(), b.unparse()); };
    if (a.isInteger() && b.isInteger()) {
        return a.getIntValue() == b.getIntValue() ? std::nullopt : std::optional(mismatch());
    }
    if (a.isNumber() && b.isNumber()) {
        return a.getNumericValue() == b.getNumericValue() ? std::nullopt
                                                          : std::optional(mismatch());
    }
    if (a.getTypeCode() != b.getTypeCode()) {
        return mismatch();
    }
    if (a.isNull()) {
        return std::nullopt;
    }
    if (a.isBool()) {
        return a.getBoolValue() == b.getBoolValue() ? std::nullopt : std::optional(mismatch());
    }
    if (a.isName()) {
        return a.getName() == b.getName() ? std::nullopt : std::optional(mismatch());
    }
    if (a.isString()) {
        return a.getStringValue() == b.getStringValue() ? std::nullopt : std::optional(mismatch());
    }
    if (depth > deepest) {
        return std::nullopt;
    }
    if (a.isArray()) {
        const auto a_items = a.getArrayAsVector();
        const auto b_items = b.getArrayAsVector();
        if (a_items.size() != b_items.size()) {
            return format("an array of {} items became one of {}", a_items.size(), b_items.size());
        }
        for (std::size_t i = 0; i < a_items.size(); ++i) {
            if (auto found = difference(a_items[i], a_defined, b_items[i], b_defined, depth + 1)) {
                return format("[{}]: {}", i, *found);
            }
        }
        return std::nullopt;
    }
    if (a.isDictionary()) {
        std::set<std::string> names = a.getKeys();
        names.merge(b.getKeys());
        for (const std::string& name : names) {
            if (auto found =
                    difference(a.getKey(name), a_defined, b.getKey(name), b_defined, depth + 1)) {
                return format("{}: {}", name, *found);
            }
        }
        return std::nullopt;
    }
    return a.unparse() == b.unparse() ? std::nullopt : std::optional(mismatch());
}

std::set<QPDFObjGen> defined_objects(QPDF& pdf) {
    std::set<QPDFObjGen> ids;
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        ids.insert(id);
    }
    return ids;
}

// The dictionaries of `object` except `skipped` hold the same in both files.
void check_kept(Handle before, const std::set<QPDFObjGen>& before_defined, Handle after,
                const std::set<QPDFObjGen>& after_defined, const std::set<std::string>& skipped,
                const std::string& what) {
    FUZZ_CHECK(is_dictionary(after), what + " is no longer a dictionary");
    std::set<std::string> names = before.getKeys();
    names.merge(after.getKeys());
    for (const std::string& name : names) {
        if (skipped.contains(name)) {
            continue;
        }
        const auto found =
            difference(before.getKey(name), before_defined, after.getKey(name), after_defined);
        FUZZ_CHECK(!found, format("{} changed: {}: {}", what, name, found.value_or("")));
    }
}

// The pages of a file in order, as readers walk the tree from the catalog's /Pages: a kid is a
// page when its /Type is /Page or it has no /Kids, a node otherwise (the root is a node when it
// has /Kids). Nothing when the walk meets a node twice or goes too deep.
std::optional<std::vector<Handle>> reader_pages(QPDF& pdf) {
    Handle root = guarded([&] { return pdf.getTrailer().getKey("/Root"); }, Handle::newNull());
    std::vector<Handle> pages;
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<Handle, int>> pending{{key(root, "/Pages"), 0}};
    std::size_t budget = most_nodes;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (--budget == 0 || depth > deepest ||
            (node.isIndirect() && !seen.insert(node.getObjGen()).second)) {
            return std::nullopt;
        }
        if (!is_dictionary(node)) {
            continue;
        }
        Handle kids = key(node, "/Kids");
        const bool page =
            depth > 0 ? is_name(key(node, "/Type"), "/Page") || kids.isNull() : !is_array(kids);
        if (page) {
            pages.push_back(node);
            continue;
        }
        const std::vector<Handle> listed = items(kids);
        for (auto kid = listed.rbegin(); kid != listed.rend(); ++kid) {
            pending.emplace_back(*kid, depth + 1);
        }
    }
    return pages;
}

// A rectangle's numbers, lower left first; nothing when it is not four numbers.
std::optional<std::array<double, 4>> rectangle(const Handle& array) {
    std::vector<Handle> values = items(array);
    if (values.size() != 4) {
        return std::nullopt;
    }
    std::array<double, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!guarded([&] { return values[i].isNumber(); }, false)) {
            return std::nullopt;
        }
        r[i] = values[i].getNumericValue();
    }
    return std::array{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]),
                      std::max(r[1], r[3])};
}

// An inheritable entry of a page: its own, or the nearest ancestor's.
Handle inherited(Handle page, const std::string& name) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < deepest && is_dictionary(page); ++depth) {
        if (page.isIndirect() && !seen.insert(page.getObjGen()).second) {
            break;
        }
        Handle value = key(page, name);
        if (!value.isNull()) {
            return value;
        }
        page = key(page, "/Parent");
    }
    return Handle::newNull();
}

// The part of a page readers show: the crop box within the media box, or the media box when
// they do not meet or the crop box is none.
std::optional<std::array<double, 4>> shown_box(const Handle& page) {
    const auto media = rectangle(inherited(page, "/MediaBox"));
    if (!media) {
        return std::nullopt;
    }
    const auto crop = rectangle(inherited(page, "/CropBox"));
    if (!crop) {
        return media;
    }
    const std::array<double, 4> cut{
        std::max((*media)[0], (*crop)[0]), std::max((*media)[1], (*crop)[1]),
        std::min((*media)[2], (*crop)[2]), std::min((*media)[3], (*crop)[3])};
    return cut[2] > cut[0] && cut[3] > cut[1] ? cut : *media;
}

struct Update {
    std::set<QPDFObjGen> written; // objects the update defines
    std::set<QPDFObjGen> added;   // those whose number the posted file did not define
};

// The seal's widget `field` stands on the page `placement` names, in its shown part, with an
// appearance of its own. Returns the page.
QPDFObjGen check_seal_placed(QPDF& posted, const Handle& field, const SealPlacement& placement) {
    FUZZ_CHECK(is_name(key(field, "/Subtype"), "/Widget"), "the seal's field is not a widget");
    const auto pages = reader_pages(posted);
    FUZZ_CHECK(pages.has_value(), "a seal on a page tree that readers cannot walk");
    const auto count = static_cast<long long>(pages->size());
    const long long index = placement.page > 0 ? placement.page - 1 : count + placement.page;
    FUZZ_CHECK(index >= 0 && index < count,
               format("a seal on page {} of a file with {} pages", placement.page, count));
    Handle page = (*pages)[static_cast<std::size_t>(index)];
    Handle on = key(field, "/P");
    FUZZ_CHECK(page.isIndirect() && on.isIndirect() && on.getObjGen() == page.getObjGen(),
               format("the seal asked for page {} hangs from {}, not from {}", placement.page,
                      on.unparse(),
                      page.isIndirect() ? describe(page.getObjGen()) : "a page held directly"));
    const auto rect = rectangle(key(field, "/Rect"));
    const auto shown = shown_box(page);
    FUZZ_CHECK(rect && shown && (*rect)[0] >= (*shown)[0] - 0.01 &&
                   (*rect)[1] >= (*shown)[1] - 0.01 && (*rect)[2] <= (*shown)[2] + 0.01 &&
                   (*rect)[3] <= (*shown)[3] + 0.01 && (*rect)[2] > (*rect)[0] &&
                   (*rect)[3] > (*rect)[1],
               format("the seal's /Rect {} is not inside the part of its page readers show",
                      key(field, "/Rect").unparse()));
    if (placement.rectangle) {
        const auto& r = *placement.rectangle;
        const std::array<double, 4> asked{std::min(r[0], r[2]), std::min(r[1], r[3]),
                                          std::max(r[0], r[2]), std::max(r[1], r[3])};
        for (std::size_t i = 0; i < 4; ++i) {
            FUZZ_CHECK(std::abs((*rect)[i] - asked[i]) < 0.01,
                       format("the seal's /Rect {} is not the rectangle asked for",
                              key(field, "/Rect").unparse()));
        }
    }
    Handle drawn = key(key(field, "/AP"), "/N");
    FUZZ_CHECK(drawn.isIndirect() && guarded([&] { return drawn.isStream(); }, false),
               "the seal has no appearance stream");
    return page.getObjGen();
}

} // namespace

void check_signed_file(Bytes posted_bytes, Bytes signed_bytes,
                       const std::optional<SealPlacement>& seal) {
    const std::string_view posted = text_of(posted_bytes);
    const std::string_view file = text_of(signed_bytes);
    FUZZ_CHECK(file.size() > posted.size() && file.starts_with(posted),
               format("the posted {} bytes are not the prefix of the signed {} bytes",
                      posted.size(), file.size()));

    std::string fault;
    const auto before = open_pdf(posted_bytes, "posted", fault);
    FUZZ_CHECK(before != nullptr, "the posted file does not open without recovery: " + fault);
    const auto after = open_pdf(signed_bytes, "signed", fault);
    FUZZ_CHECK(after != nullptr, "the signed file does not open without recovery: " + fault);

    check_no_reconstruction_needed(posted, *before);

    // What the update wrote: the newest entries past the posted bytes.
    const std::set<QPDFObjGen> before_defined = defined_objects(*before);
    std::set<int> before_numbers;
    for (const QPDFObjGen id : before_defined) {
        before_numbers.insert(id.getObj());
    }
    Update update;
    int highest = 0;
    for (const auto& [id, entry] : after->getXRefTable()) {
        highest = std::max(highest, id.getObj());
        if (entry.getType() == 2) {
            FUZZ_CHECK(before_defined.contains(id),
                       format("object {} is in an object stream the update made", describe(id)));
            continue;
        }
        if (entry.getType() != 1 || entry.getOffset() < static_cast<qpdf_offset_t>(posted.size())) {
            continue;
        }
        FUZZ_CHECK(
            object_header_at(file, entry.getOffset(), id),
            format("the update's entry for {} points at {}, where that object does not start",
                   describe(id), std::to_string(entry.getOffset())));
        update.written.insert(id);
        if (!before_numbers.contains(id.getObj())) {
            update.added.insert(id);
        }
    }
    const std::set<QPDFObjGen> after_defined = defined_objects(*after);

    // The numbers of the new objects.
    const std::set<long long> in_use = numbers_in_use(posted, *before);
    for (const QPDFObjGen id : update.added) {
        FUZZ_CHECK(id.getObj() <= highest_object_number,
                   format("new object {} is past the highest object number readers take, {}",
                          describe(id), highest_object_number));
        FUZZ_CHECK(
            !in_use.contains(id.getObj()),
            format("new object {} takes a number the posted file already refers to", describe(id)));
    }
    Handle size = guarded([&] { return after->getTrailer().getKey("/Size"); }, Handle::newNull());
    FUZZ_CHECK(size.isInteger() && size.getIntValue() > highest,
               format("the trailer's /Size {} does not exceed the highest object number {}",
                      size.unparse(), highest));

    const ByteRange range = last_byte_range(file, posted.size());
    check_byte_range(file, posted.size(), range);

    // The new signature field and its signature dictionary.
    std::vector<QPDFObjGen> new_fields;
    for (const QPDFObjGen id : update.added) {
        Handle object = after->getObjectByObjGen(id);
        if (is_dictionary(object) && is_name(key(object, "/FT"), "/Sig")) {
            new_fields.push_back(id);
        }
    }
    FUZZ_CHECK(new_fields.size() == 1,
               format("the update added {} signature fields", new_fields.size()));
    const QPDFObjGen field_id = new_fields.front();
    Handle field = after->getObjectByObjGen(field_id);
    Handle signature = key(field, "/V");
    FUZZ_CHECK(signature.isIndirect() && update.added.contains(signature.getObjGen()) &&
                   is_dictionary(signature),
               "the new field's /V is not the new signature dictionary");
    std::vector<long long> byte_range;
    for (Handle value : items(key(signature, "/ByteRange"))) {
        byte_range.push_back(value.isInteger() ? value.getIntValue() : -1);
    }
    FUZZ_CHECK(
        std::equal(byte_range.begin(), byte_range.end(), range.values.begin(), range.values.end()),
        "the signature dictionary's /ByteRange is not the last one of the update's objects");
    const auto contents =
        guarded([&] { return key(signature, "/Contents").getStringValue(); }, std::string());
    FUZZ_CHECK(contents.size() == chancela::pdf::placeholder_bytes,
               format("the signature's /Contents reads as {} bytes", contents.size()));

    // Its name is its own.
    const Fields fields = find_fields(*after);
    const auto own = fields.by_object.find(field_id);
    FUZZ_CHECK(
        own != fields.by_object.end() && own->second.listed,
        format("the new field {} is not reached from the AcroForm's /Fields", describe(field_id)));
    for (const auto& [id, other] : fields.by_object) {
        FUZZ_CHECK(id == field_id || other.name != own->second.name,
                   format("the new field {} is called \"{}\", like field {} ({})",
                          describe(field_id), own->second.name, describe(id),
                          other.listed ? "in /Fields" : "only in a page's /Annots"));
    }

    // The objects the update rewrote: the catalog, its AcroForm and the form's /Fields array, and
    // with a seal its page and the page's /Annots array, each keeping what it held.
    Handle root_before = before->getTrailer().getKey("/Root");
    const QPDFObjGen root_id = root_before.getObjGen();
    Handle form_before = key(root_before, "/AcroForm");
    const bool form_found = is_dictionary(form_before);
    Handle fields_before = key(form_before, "/Fields");
    const bool fields_found = form_found && is_array(fields_before);
    std::set<QPDFObjGen> may_change{root_id};
    if (form_found && form_before.isIndirect()) {
        may_change.insert(form_before.getObjGen());
    }
    if (fields_found && fields_before.isIndirect()) {
        may_change.insert(fields_before.getObjGen());
    }
    std::optional<QPDFObjGen> page_id;
    Handle annots_before = Handle::newNull();
    if (seal) {
        page_id = check_seal_placed(*before, field, *seal);
        may_change.insert(*page_id);
        annots_before = key(before->getObjectByObjGen(*page_id), "/Annots");
        if (is_array(annots_before) && annots_before.isIndirect()) {
            may_change.insert(annots_before.getObjGen());
        }
    }
    for (const QPDFObjGen id : update.written) {
        FUZZ_CHECK(update.added.contains(id) || may_change.contains(id),
                   format("the update rewrote object {}, which is neither the catalog, its "
                          "AcroForm, the form's /Fields nor the seal's page or its /Annots",
                          describe(id)));
    }
    if (page_id) {
        // The page keeps every entry but /Annots, which gains the widget after what it held.
        std::set<std::string> page_keys{"/Annots"};
        if (*page_id == root_id) {
            page_keys.insert("/AcroForm");
        }
        if (form_found && form_before.isIndirect() && form_before.getObjGen() == *page_id) {
            page_keys.insert({"/Fields", "/SigFlags"});
        }
        Handle page_after = after->getObjectByObjGen(*page_id);
        check_kept(before->getObjectByObjGen(*page_id), before_defined, page_after, after_defined,
                   page_keys, "the seal's page");
        Handle annots_after = key(page_after, "/Annots");
        if (is_array(annots_before) && annots_before.isIndirect()) {
            FUZZ_CHECK(annots_after.isIndirect() &&
                           annots_after.getObjGen() == annots_before.getObjGen(),
                       "the page's /Annots array was replaced");
        }
        const std::vector<Handle> shown_before = items(annots_before);
        const std::vector<Handle> shown_after = items(annots_after);
        FUZZ_CHECK(shown_after.size() == shown_before.size() + 1,
                   format("the page's /Annots went from {} to {} items", shown_before.size(),
                          shown_after.size()));
        for (std::size_t i = 0; i < shown_before.size(); ++i) {
            const auto found =
                difference(shown_before[i], before_defined, shown_after[i], after_defined);
            FUZZ_CHECK(!found, format("/Annots [{}] changed: {}", i, found.value_or("")));
        }
        FUZZ_CHECK(shown_after.back().isIndirect() && shown_after.back().getObjGen() == field_id,
                   "the new widget is not the last item of the page's /Annots");
    }

    Handle root_after = after->getObjectByObjGen(root_id);
    Handle form_after = key(root_after, "/AcroForm");
    const bool root_is_form =
        form_found && form_before.isIndirect() && form_before.getObjGen() == root_id;
    std::set<std::string> form_keys{"/Fields", "/SigFlags"};
    if (page_id && form_found && form_before.isIndirect() && form_before.getObjGen() == *page_id) {
        form_keys.insert("/Annots");
    }
    std::set<std::string> root_keys{"/AcroForm"};
    if (root_is_form) {
        root_keys.insert(form_keys.begin(), form_keys.end());
    }
    if (page_id == root_id) {
        root_keys.insert("/Annots");
    }
    check_kept(root_before, before_defined, root_after, after_defined, root_keys, "the catalog");
    if (!form_found) {
        FUZZ_CHECK(form_after.isIndirect() && update.added.contains(form_after.getObjGen()),
                   "the catalog had no AcroForm and got no new one");
    } else {
        FUZZ_CHECK(
            form_before.isIndirect() == form_after.isIndirect() &&
                (!form_before.isIndirect() || form_before.getObjGen() == form_after.getObjGen()),
            "the catalog's /AcroForm was replaced");
        check_kept(form_before, before_defined, form_after, after_defined, form_keys,
                   "the AcroForm");
    }
    Handle sig_flags = key(form_after, "/SigFlags");
    FUZZ_CHECK(sig_flags.isInteger() && sig_flags.getIntValue() == 3,
               "the AcroForm's /SigFlags is not 3");
    Handle fields_after = key(form_after, "/Fields");
    std::vector<Handle> listed_before = fields_found ? items(fields_before) : std::vector<Handle>{};
    const std::vector<Handle> listed_after = items(fields_after);
    if (fields_found && fields_before.isIndirect()) {
        FUZZ_CHECK(fields_after.isIndirect() &&
                       fields_after.getObjGen() == fields_before.getObjGen(),
                   "the AcroForm's /Fields array was replaced");
    }
    FUZZ_CHECK(
        listed_after.size() == listed_before.size() + 1,
        format("/Fields went from {} to {} items", listed_before.size(), listed_after.size()));
    for (std::size_t i = 0; i < listed_before.size(); ++i) {
        const auto found =
            difference(listed_before[i], before_defined, listed_after[i], after_defined);
        FUZZ_CHECK(!found, format("/Fields [{}] changed: {}", i, found.value_or("")));
    }
    FUZZ_CHECK(listed_after.back().isIndirect() && listed_after.back().getObjGen() == field_id,
               "the new field is not the last item of /Fields");
}

bool sign_and_check(Bytes posted, const std::optional<SealPlacement>& seal) {
    auto document = chancela::pdf::load_pdf_for_signing(base64::encode(posted));
    if (!document) {
        return false;
    }
    static const std::vector<std::uint8_t> signature_value(256, 0x5a);
    std::optional<std::array<std::uint8_t, 32>> signed_digest;
    const chancela::pdf::DigestSigner signer = [&](std::span<const std::uint8_t, 32> digest) {
        FUZZ_CHECK(!signed_digest, "the signer was asked twice");
        signed_digest.emplace();
        std::copy(digest.begin(), digest.end(), signed_digest->begin());
        return std::expected<std::vector<std::uint8_t>, std::string>(signature_value);
    };
    chancela::pdf::SigningOptions options;
    options.seal = seal;
    const auto result =
        chancela::pdf::sign_pdf_document(*document, signer, test_certificate(), options);
    if (!result) {
        return false;
    }
    const auto decoded = base64::decode(result->base64);
    FUZZ_CHECK(decoded.has_value(), "the signed file is not valid Base64");
    const Bytes file(*decoded);
    // To look at a failing input's signed file: CHANCELA_FUZZ_SIGNED=<path> <target> <input>.
    static const char* const keep = std::getenv("CHANCELA_FUZZ_SIGNED");
    if (keep != nullptr) {
        if (std::FILE* out = std::fopen(keep, "wb")) {
            std::fwrite(file.data(), 1, file.size(), out);
            std::fclose(out);
        }
    }
    check_signed_file(posted, file, seal);

    // The signer was handed the digest of what the /ByteRange covers, and its value and the
    // certificate are in the container written over the placeholder.
    FUZZ_CHECK(signed_digest.has_value(), "a signed file without asking the signer");
    const ByteRange range = last_byte_range(text_of(file), posted.size());
    const auto [zero, a, b, c] = range.values;
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    FUZZ_CHECK(context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(context, file.data(), static_cast<std::size_t>(a)) == 1 &&
               EVP_DigestUpdate(context, file.data() + b, static_cast<std::size_t>(c)) == 1 &&
               EVP_DigestFinal_ex(context, digest.data(), &length) == 1);
    EVP_MD_CTX_free(context);
    FUZZ_CHECK(digest == *signed_digest,
               "the digest handed to the signer is not that of the /ByteRange");

    std::vector<std::uint8_t> container;
    for (long long at = a + 1; at + 1 < b - 1; at += 2) {
        const auto nibble = [](std::uint8_t digit) {
            return digit <= '9' ? digit - '0' : (digit | 0x20) - 'a' + 10;
        };
        container.push_back(
            static_cast<std::uint8_t>(nibble(file[at]) << 4 | nibble(file[at + 1])));
    }
    const auto holds = [&](const std::vector<std::uint8_t>& part) {
        return std::search(container.begin(), container.end(), part.begin(), part.end()) !=
               container.end();
    };
    FUZZ_CHECK(holds(signature_value) && holds(test_certificate()),
               "the container in /Contents lacks the signature value or the certificate");
    return true;
}

} // namespace chancela::fuzz::pdf
