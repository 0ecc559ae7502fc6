/*
 * Decides whether an XMP packet carries the PDF/A identification property, as an element or as an
 * attribute. The packet's encoding is detected from its first bytes, the text is converted to
 * UTF-8, and Reader then goes over it once, moving one cursor forward. Its parsing methods return
 * false after recording a fault, and the first fault ends the reading. A claim found early does
 * not stop it: the answer is given only for a packet that is well-formed to its end.
 */
#include "assinatura/pdf/xmp.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "comum/text.hpp"
#include "comum/utf8.hpp"

namespace chancela::pdf {
namespace {

// Names the reader knows, with their sources.
// The PDF/A identification schema's namespace and its property "part": ISO 19005-1:2005, 6.7.11
// (the same schema in every later part of ISO 19005).
constexpr std::string_view pdfa_id_namespace = "http://www.aiim.org/pdfa/ns/id/";
constexpr std::string_view pdfa_part = "part";
// The namespaces bound to the prefixes xml and xmlns: Namespaces in XML 1.0 (Third Edition), 3.
constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xmlns_namespace = "http://www.w3.org/2000/xmlns/";

// The encodings an XMP packet may take (ISO 16684-1, 7.3: UTF-8, UTF-16 or UTF-32), told apart as
// XML tells them (XML 1.0 (Fifth Edition), Appendix F): a byte order mark, or how the first '<'
// is written; UTF-8 otherwise.
enum class Form { utf8, utf16_be, utf16_le, utf32_be, utf32_le };

struct Detected {
    Form form = Form::utf8;
    std::size_t mark = 0; // bytes of the byte order mark
};

Detected detect(std::string_view bytes) {
    using namespace std::string_view_literals;
    // Longest first: FF FE 00 00 is UTF-32's mark, as a NUL may not follow UTF-16's in XML.
    static constexpr std::array<std::pair<std::string_view, Detected>, 9> table{{
        {"\x00\x00\xFE\xFF"sv, {Form::utf32_be, 4}},
        {"\xFF\xFE\x00\x00"sv, {Form::utf32_le, 4}},
        {"\x00\x00\x00<"sv, {Form::utf32_be, 0}},
        {"<\x00\x00\x00"sv, {Form::utf32_le, 0}},
        {"\x00<\x00?"sv, {Form::utf16_be, 0}},
        {"<\x00?\x00"sv, {Form::utf16_le, 0}},
        {"\xEF\xBB\xBF"sv, {Form::utf8, 3}},
        {"\xFE\xFF"sv, {Form::utf16_be, 2}},
        {"\xFF\xFE"sv, {Form::utf16_le, 2}},
    }};
    for (const auto& [prefix, detected] : table) {
        if (bytes.starts_with(prefix)) {
            return detected;
        }
    }
    // Also reached by a packet in UTF-16 with neither a mark nor "<?" at its start: read as UTF-8,
    // it is refused at its first NUL by to_utf8(), at byte 1 for "<" written in little-endian
    // order.
    return {};
}

// The characters XML allows (XML 1.0 (Fifth Edition), 2.2, Char).
bool is_xml_char(char32_t c) {
    // Leaves out NUL and the other control characters, the surrogates D800 to DFFF, and FFFE and
    // FFFF. Both the packet's own characters and those written as character references are held to
    // it.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string_view form_name(Form form) {
    switch (form) {
    case Form::utf8:
        return "UTF-8";
    case Form::utf16_be:
    case Form::utf16_le:
        return "UTF-16";
    case Form::utf32_be:
    case Form::utf32_le:
        return "UTF-32";
    }
    return "UTF-8";
}

// The packet's characters in UTF-8, each one XML allows; the byte order mark left out.
std::expected<std::string, std::string> to_utf8(std::string_view bytes, Detected detected) {
    std::string out;
    out.reserve(bytes.size());
    // `at` is an offset in the packet as given, byte order mark included, unlike the character
    // count Reader puts in its faults.
    const auto invalid = [&](std::size_t at) {
        return std::unexpected(format("{} inválido no byte {}", form_name(detected.form), at));
    };
    const auto put = [&](char32_t code) {
        if (!is_xml_char(code)) {
            return false;
        }
        utf8::append(out, code);
        return true;
    };
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, and the
    // 32-bit unsigned result lets a byte be shifted by 24 without overflow.
    const auto byte = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    const bool big = detected.form == Form::utf16_be || detected.form == Form::utf32_be;
    switch (detected.form) {
    case Form::utf8:
        for (std::size_t at = detected.mark; at < bytes.size();) {
            const utf8::Character c = utf8::decode(bytes, at);
            if (!c.valid || !put(c.code)) {
                return invalid(at);
            }
            at += c.length;
        }
        break;
    case Form::utf16_be:
    case Form::utf16_le: {
        const auto unit = [&](std::size_t at) {
            return big ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
        };
        for (std::size_t at = detected.mark; at < bytes.size();) {
            // A single byte left over cannot make a unit, and unit() would read past the end.
            if (bytes.size() - at < 2) {
                return invalid(at);
            }
            char32_t code = unit(at);
            std::size_t length = 2;
            // A high surrogate followed by a low one makes one character: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600, and four bytes are consumed.
            if (code >= 0xD800 && code <= 0xDBFF && bytes.size() - at >= 4 &&
                unit(at + 2) >= 0xDC00 && unit(at + 2) <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
                length = 4;
            }
            // A code still in the surrogate range here had no partner: a high half without a low
            // one after it, or a low half on its own.
            if ((code >= 0xD800 && code <= 0xDFFF) || !put(code)) {
                return invalid(at);
            }
            at += length;
        }
        break;
    }
    case Form::utf32_be:
    case Form::utf32_le:
        for (std::size_t at = detected.mark; at < bytes.size(); at += 4) {
            if (bytes.size() - at < 4) {
                return invalid(at);
            }
            const char32_t code =
                big ? byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3)
                    : byte(at + 3) << 24 | byte(at + 2) << 16 | byte(at + 1) << 8 | byte(at);
            if (!put(code)) {
                return invalid(at);
            }
        }
        break;
    }
    return out;
}

bool is_space(char c) {
    // XML's four white-space characters, fewer than the PDF set of is_white_space(): a form feed
    // is not one of them.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Names as XML writes them; every character past ASCII counts as a name character.
bool is_name_start(char c) {
    // The colon is accepted here, so that Reader::name() returns a qualified name whole;
    // expanded() splits it and refuses misplaced colons.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A name as an error text shows it: up to 40 bytes (on a character's start) and "...", so that a
// file's long name never makes a long text.
std::string shown(std::string_view name) {
    constexpr std::size_t longest = 40;
    if (name.size() <= longest) {
        return std::string(name);
    }
    std::size_t cut = longest;
    // name[cut] is the first byte left out. While it is a continuation byte the cut falls inside a
    // character, so it moves back: a two-byte character at bytes 39 and 40 gives a cut at 39,
    // dropping it whole.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(name.substr(0, cut)) + "...";
}

// Whether `name` is an encoding's name as a declaration writes it (EncName).
bool is_encoding_name(std::string_view name) {
    // Setting bit 0x20 folds upper case onto lower case, and only the ASCII letters land between
    // 'a' and 'z'. The first character must be a letter; digits, '.', '_' and '-' may only follow.
    if (name.empty() || !((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// A strict reader of well-formed XML with namespaces, in UTF-8, that notes whether the PDF/A
// identification's "part" is there; no document type declaration is taken.
class Reader {
public:
    // The text is held as a view, so the string behind it must outlive the reader.
    Reader(std::string_view text, Form form) : text_(text), form_(form) {}

    // Good for one call: the cursor is not put back to the start, and a fault's text is moved out.
    std::expected<bool, std::string> read() {
        if (!document()) {
            return std::unexpected(std::move(fault_));
        }
        return claim_;
    }

private:
    // An element whose end tag has not been read yet. The name is kept as written, prefix
    // included, because end_tag() compares it that way.
    struct Open {
        std::string name;
        std::vector<std::string> declared; // the prefixes it binds ("" the default)
    };

    std::string_view text_;
    Form form_;
    // Byte offset of the next character to read. It may reach the text's size but not pass it, as
    // substr() in next_is() throws beyond the end; so the cursor moves only over bytes already
    // matched or found.
    std::size_t at_ = 0;
    bool claim_ = false;
    // Nesting is kept in this stack and not in recursive calls, so a deeply nested packet does not
    // use up the call stack.
    std::vector<Open> open_;
    // Each prefix's bindings in the open elements, the innermost last: a lookup costs the same
    // however deep the element.
    std::map<std::string, std::vector<std::string>, std::less<>> bindings_;
    std::string fault_;

    // Records the fault at the cursor and returns false, so that a caller can return its result
    // directly. The position counts characters from 1 by skipping continuation bytes: with the
    // cursor at byte 2, after one two-byte character, it is 2.
    bool fail(std::string_view what) {
        std::size_t character = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            character += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80 ? 1 : 0;
        }
        fault_ = format("XML malformado: {} (caractere {})", what, character);
        return false;
    }
    bool at_end() const { return at_ >= text_.size(); }
    bool next_is(std::string_view s) const { return text_.substr(at_).starts_with(s); }
    bool skip_space() {
        const std::size_t from = at_;
        while (!at_end() && is_space(text_[at_])) {
            ++at_;
        }
        return at_ > from;
    }
    bool expect(char c, std::string_view what) {
        if (at_end() || text_[at_] != c) {
            return fail(what);
        }
        ++at_;
        return true;
    }
    // An empty result means that no name starts here, with the cursor unmoved; callers turn that
    // into their own fault.
    std::string_view name() {
        const std::size_t from = at_;
        if (!at_end() && is_name_start(text_[at_])) {
            while (!at_end() && is_name_char(text_[at_])) {
                ++at_;
            }
        }
        return text_.substr(from, at_ - from);
    }

    bool document() {
        // Only "<?xml" followed by white space is a declaration. Another instruction, such as
        // "<?xml-stylesheet", is left to misc().
        if (next_is("<?xml") && at_ + 5 < text_.size() && is_space(text_[at_ + 5]) &&
            !declaration()) {
            return false;
        }
        if (!misc()) {
            return false;
        }
        if (at_end() || text_[at_] != '<') {
            return fail("falta o elemento raiz");
        }
        if (!element()) {
            return false;
        }
        if (!misc()) {
            return false;
        }
        // misc() stops at the first thing it does not take, so anything left here is text or a
        // second element after the root.
        return at_end() || fail("conteúdo depois do elemento raiz");
    }

    // <?xml version="1.x" encoding="..." standalone="yes|no"?>, with an encoding that agrees
    // with the bytes.
    bool declaration() {
        at_ += 5;
        bool first = true;
        for (;;) {
            // White space must come before each key but not before the closing "?>", which is why
            // its absence is judged only after that test.
            const bool space = skip_space();
            if (next_is("?>")) {
                at_ += 2;
                return !first || fail("a declaração XML não tem version");
            }
            const std::string_view key = name();
            if (key.empty() || !space) {
                return fail("declaração XML inválida");
            }
            skip_space();
            if (!expect('=', "declaração XML inválida")) {
                return false;
            }
            skip_space();
            if (at_end() || (text_[at_] != '"' && text_[at_] != '\'')) {
                return fail("declaração XML inválida");
            }
            const char quote = text_[at_++];
            const std::size_t end = text_.find(quote, at_);
            if (end == std::string_view::npos) {
                return fail("declaração XML inválida");
            }
            // `written` keeps the spelling for the name check and the error text; `value` is the
            // lower-case copy that the comparisons use.
            const std::string_view written = text_.substr(at_, end - at_);
            const std::string value = ascii_lower(written);
            at_ = end + 1;
            // True when the first key is not version, and also when version appears again later:
            // both are refused.
            if (first != (key == "version")) {
                return fail("declaração XML inválida");
            }
            first = false;
            if (key == "version") {
                // "1." must be followed by at least one digit and nothing else: "1.0" and "1.1"
                // pass, while "1.", "1.0a" and "2.0" are refused.
                if (!value.starts_with("1.") || value.size() == 2 ||
                    value.find_first_not_of("0123456789", 2) != std::string::npos) {
                    return fail("versão de XML desconhecida");
                }
            } else if (key == "encoding") {
                if (!is_encoding_name(written)) {
                    return fail("declaração XML inválida");
                }
                if (!agrees(value)) {
                    return fail(format("a codificação declarada ({}) não é a do pacote ({})",
                                       shown(written), form_name(form_)));
                }
            } else if (key != "standalone" || (value != "yes" && value != "no")) {
                return fail("declaração XML inválida");
            }
        }
    }

    // Expects the declared name in lower case. A name without a byte order fits either order, but
    // one that states an order must match the bytes: "utf-16le" is refused for a big-endian
    // packet.
    bool agrees(std::string_view declared) const {
        switch (form_) {
        case Form::utf8:
            return declared == "utf-8";
        case Form::utf16_be:
            return declared == "utf-16" || declared == "utf-16be";
        case Form::utf16_le:
            return declared == "utf-16" || declared == "utf-16le";
        case Form::utf32_be:
            return declared == "utf-32" || declared == "utf-32be";
        case Form::utf32_le:
            return declared == "utf-32" || declared == "utf-32le";
        }
        return false;
    }

    // White space, comments and processing instructions.
    bool misc() {
        // Returns true, with the cursor on it, at the first thing that is none of these, the end
        // of the text included; the caller decides whether it may stand there.
        for (;;) {
            skip_space();
            if (next_is("<!--")) {
                if (!comment()) {
                    return false;
                }
            } else if (next_is("<?")) {
                if (!instruction()) {
                    return false;
                }
            } else if (next_is("<!DOCTYPE")) {
                // With no document type there are no entity definitions, so reference() need know
                // only the predefined ones.
                return fail("declaração DOCTYPE não é aceita no XMP");
            } else {
                return true;
            }
        }
    }

    bool comment() {
        // The search starts after the opening mark, so that the dashes of "<!-->" do not serve as
        // both start and end.
        const std::size_t end = text_.find("-->", at_ + 4);
        if (end == std::string_view::npos) {
            return fail("comentário sem fim");
        }
        // The second test catches "--->": the first "-->" found begins at its second dash, which
        // leaves a single dash at the end of the content that the search for "--" does not see.
        if (text_.substr(at_ + 4, end - at_ - 4).find("--") != std::string_view::npos ||
            (end > at_ + 4 && text_[end - 1] == '-')) {
            at_ = end;
            return fail("\"--\" dentro de um comentário");
        }
        at_ = end + 3;
        return true;
    }

    bool instruction() {
        at_ += 2;
        const std::string_view target = name();
        if (target.empty()) {
            return fail("instrução de processamento sem nome");
        }
        // The target "xml" is reserved in any mix of case, and document() has already consumed a
        // declaration at the very start.
        if (ascii_lower(target) == "xml") {
            return fail("declaração XML fora do início");
        }
        if (next_is("?>")) {
            at_ += 2;
            return true;
        }
        if (!skip_space()) {
            return fail("instrução de processamento inválida");
        }
        const std::size_t end = text_.find("?>", at_);
        if (end == std::string_view::npos) {
            return fail("instrução de processamento sem fim");
        }
        at_ = end + 2;
        return true;
    }

    // A reference after '&': a character reference or one of the five predefined entities.
    // Appends what it stands for to `out`, when given.
    bool reference(std::string* out) {
        ++at_;
        if (next_is("#")) {
            ++at_;
            const bool hex = next_is("x");
            at_ += hex ? 1 : 0;
            std::uint32_t code = 0;
            std::size_t digits = 0;
            for (; !at_end() && text_[at_] != ';'; ++at_, ++digits) {
                const char c = text_[at_];
                int value = -1;
                if (c >= '0' && c <= '9') {
                    value = c - '0';
                } else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
                    value = (c | 0x20) - 'a' + 10;
                }
                // Eight digits at most, leading zeros included, keep `code` within 32 bits: the
                // largest hexadecimal value is FFFFFFFF. A ninth digit is refused before it can
                // make the sum wrap round.
                if (value < 0 || digits == 8) {
                    return fail("referência de caractere inválida");
                }
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
            }
            // Refuses "&#;", a reference cut off before its ';', and a number XML does not allow
            // as a character, such as 0 or a surrogate.
            if (digits == 0 || at_end() || !is_xml_char(code)) {
                return fail("referência de caractere inválida");
            }
            ++at_;
            if (out != nullptr) {
                utf8::append(*out, code);
            }
            return true;
        }
        static constexpr std::array<std::pair<std::string_view, char>, 5> predefined{
            {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}}};
        const std::string_view entity = name();
        for (const auto& [known, c] : predefined) {
            if (entity == known && next_is(";")) {
                ++at_;
                if (out != nullptr) {
                    out->push_back(c);
                }
                return true;
            }
        }
        return fail("referência de entidade desconhecida");
    }

    // A quoted attribute value, its references replaced and its line ends and tabs made spaces.
    std::optional<std::string> attribute_value() {
        if (at_end() || (text_[at_] != '"' && text_[at_] != '\'')) {
            fail("valor de atributo sem aspas");
            return std::nullopt;
        }
        const char quote = text_[at_++];
        std::string value;
        for (;;) {
            if (at_end()) {
                fail("valor de atributo sem fim");
                return std::nullopt;
            }
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                return value;
            }
            if (c == '<') {
                fail("'<' em um valor de atributo");
                return std::nullopt;
            }
            if (c == '&') {
                if (!reference(&value)) {
                    return std::nullopt;
                }
                // reference() has moved the cursor and appended the character as it is, so a line
                // end written as "&#10;" stays a line end, and "&lt;" may put a '<' in the value.
                continue;
            }
            // A carriage return and line feed together count as one line end: the first is stepped
            // over and a single space stands for both.
            if (c == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
                ++at_;
            }
            value.push_back(is_space(c) ? ' ' : c);
            ++at_;
        }
    }

    // The namespace a prefix is bound to in the open elements ("" for none, the default's
    // absence); nothing when it is not bound.
    std::optional<std::string> bound(std::string_view prefix) const {
        // This prefix is bound without being declared.
        if (prefix == "xml") {
            return std::string(xml_namespace);
        }
        // close() leaves a prefix's list in the map even when its last binding is gone, so an
        // empty list means not bound, just as a missing one does.
        if (const auto found = bindings_.find(prefix);
            found != bindings_.end() && !found->second.empty()) {
            return found->second.back();
        }
        // The empty prefix thus has a value in every case, which expanded() relies on when it
        // dereferences bound("") without a test.
        if (prefix.empty()) {
            return std::string();
        }
        return std::nullopt;
    }

    // A qualified name's namespace and local part; an element without a prefix takes the
    // default namespace, an attribute none.
    std::optional<std::pair<std::string, std::string_view>> expanded(std::string_view qname,
                                                                     bool element) {
        // The local part returned is a view into `qname`, whose characters must stay in place as
        // long as the result is used.
        const std::size_t colon = qname.find(':');
        if (colon == std::string_view::npos) {
            return std::pair{element ? *bound("") : std::string(), qname};
        }
        const std::string_view prefix = qname.substr(0, colon);
        const std::string_view local = qname.substr(colon + 1);
        // Refuses ":a", "a:", "a:b:c" and a local part that cannot start a name, such as "a:1".
        if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos ||
            !is_name_start(local.front())) {
            fail(format("nome {} inválido", shown(qname)));
            return std::nullopt;
        }
        // Only an element can get here with this prefix: start_tag() skips the attributes that
        // begin with "xmlns:" before it expands names.
        if (prefix == "xmlns") {
            fail("elemento com o prefixo xmlns");
            return std::nullopt;
        }
        auto uri = bound(prefix);
        if (!uri) {
            fail(format("prefixo {} não declarado", shown(prefix)));
            return std::nullopt;
        }
        return std::pair{std::move(*uri), local};
    }

    bool declare(Open& element, std::string_view attribute, std::string value) {
        std::string prefix;
        if (attribute != "xmlns") {
            // Drops "xmlns:". The default declaration keeps the empty prefix, and its value may be
            // empty, which takes the default namespace away inside the element.
            prefix = attribute.substr(6);
            if (prefix.empty() || prefix.find(':') != std::string::npos ||
                !is_name_start(prefix.front())) {
                return fail(format("declaração {} inválida", shown(attribute)));
            }
            if (value.empty()) {
                return fail(format("o prefixo {} não pode ser desfeito", shown(prefix)));
            }
        }
        // The prefix xml and its namespace go only with each other, so another prefix, or the
        // default, bound to that namespace is refused too; xmlns and its namespace cannot be
        // declared at all.
        if (prefix == "xmlns" || (prefix == "xml") != (value == xml_namespace) ||
            value == xmlns_namespace) {
            return fail(format("declaração {} inválida", shown(attribute)));
        }
        // The binding and the entry in `declared` are made together, as close() removes one
        // binding for each prefix listed there.
        bindings_[prefix].push_back(std::move(value));
        element.declared.push_back(std::move(prefix));
        return true;
    }

    // Compares the namespace and not the prefix, so the property counts under whatever prefix the
    // packet binds, and a familiar prefix bound elsewhere does not. The property's value is not
    // looked at.
    void note(const std::pair<std::string, std::string_view>& name) {
        claim_ = claim_ || (name.first == pdfa_id_namespace && name.second == pdfa_part);
    }

    // A start tag; an empty element is closed at once.
    bool start_tag() {
        ++at_;
        Open element{std::string(name()), {}};
        if (element.name.empty()) {
            return fail("nome de elemento esperado");
        }
        // Attributes are collected first and their names expanded after the tag has been read,
        // because a declaration may follow the names that use it: in <a:b a:c="1" xmlns:a="...">
        // the prefix is bound last.
        std::vector<std::pair<std::string_view, std::string>> attributes;
        std::set<std::string_view> written; // their names as written
        bool empty = false;
        for (;;) {
            const bool space = skip_space();
            if (next_is("/>")) {
                at_ += 2;
                empty = true;
                break;
            }
            if (next_is(">")) {
                ++at_;
                break;
            }
            const std::string_view attribute = name();
            if (attribute.empty() || !space) {
                return fail("atributo esperado");
            }
            skip_space();
            if (!expect('=', "'=' esperado depois do nome do atributo")) {
                return false;
            }
            skip_space();
            auto value = attribute_value();
            if (!value) {
                return false;
            }
            // Checked before declare(), so one element cannot bind the same prefix twice.
            if (!written.insert(attribute).second) {
                return fail(format("atributo {} repetido", shown(attribute)));
            }
            if (attribute == "xmlns" || attribute.starts_with("xmlns:")) {
                if (!declare(element, attribute, *value)) {
                    return false;
                }
            }
            attributes.emplace_back(attribute, std::move(*value));
        }
        // The element goes on the stack before its name is expanded: the result is a view into
        // that name, and moving a short string afterwards would leave the view pointing at the old
        // one.
        open_.push_back(std::move(element));
        const auto element_name = expanded(open_.back().name, true);
        if (!element_name) {
            return false;
        }
        note(*element_name);
        // Two attributes written differently can still have the same name: p:x and q:x, when both
        // prefixes are bound to one namespace. `written` does not show that, so the expanded names
        // are compared as well.
        std::set<std::pair<std::string, std::string_view>> seen;
        for (const auto& [attribute, value] : attributes) {
            if (attribute == "xmlns" || attribute.starts_with("xmlns:")) {
                continue;
            }
            auto attribute_name = expanded(attribute, false);
            if (!attribute_name) {
                return false;
            }
            if (!seen.insert(*attribute_name).second) {
                return fail(format("atributo {} repetido", shown(attribute)));
            }
            note(*attribute_name);
        }
        // Closed only now, since the names above needed the bindings this element made. When it is
        // the root, the stack becomes empty and element() ends.
        if (empty) {
            close();
        }
        return true;
    }

    // Ends the innermost open element and the bindings it made.
    void close() {
        for (const std::string& prefix : open_.back().declared) {
            // The entry exists, because declare() added it before listing the prefix.
            bindings_.find(prefix)->second.pop_back();
        }
        open_.pop_back();
    }

    bool end_tag() {
        at_ += 2;
        const std::string_view closed = name();
        skip_space();
        if (!expect('>', "'>' esperado")) {
            return false;
        }
        // Needs an open element, which the loop in element() ensures. Names are compared as
        // written, so another prefix for the same namespace does not close the element.
        if (closed != open_.back().name) {
            return fail(format("</{}> fecha <{}>", shown(closed), shown(open_.back().name)));
        }
        close();
        return true;
    }

    // The root element and everything in it.
    bool element() {
        if (!start_tag()) {
            return false;
        }
        while (!open_.empty()) {
            if (at_end()) {
                return fail(format("<{}> sem fim", shown(open_.back().name)));
            }
            bool read = true;
            // Longer marks are tested before the shorter ones they begin with: "<!--" and
            // "<![CDATA[" before "<!", and "<" after all of these, or every one of them would be
            // read as a start tag.
            if (next_is("</")) {
                read = end_tag();
            } else if (next_is("<!--")) {
                read = comment();
            } else if (next_is("<![CDATA[")) {
                // The section's content is passed over unread, so markup inside it opens no
                // element and makes no claim.
                const std::size_t end = text_.find("]]>", at_ + 9);
                if (end == std::string_view::npos) {
                    return fail("seção CDATA sem fim");
                }
                at_ = end + 3;
            } else if (next_is("<?")) {
                read = instruction();
            } else if (next_is("<!")) {
                return fail("marcação inesperada");
            } else if (next_is("<")) {
                read = start_tag();
            } else if (next_is("&")) {
                // In text a reference is only checked; what it stands for is not needed.
                read = reference(nullptr);
            } else if (next_is("]]>")) {
                return fail("\"]]>\" no texto");
            } else {
                // Text goes by one byte at a time. No byte of a multi-byte UTF-8 character equals
                // an ASCII one, so the tests above cannot match inside a character.
                ++at_;
            }
            if (!read) {
                return false;
            }
        }
        return true;
    }
};

} // namespace

std::expected<bool, std::string> xmp_claims_pdf_a(std::string_view xmp) {
    const Detected detected = detect(xmp);
    // Must live until read() returns, as the reader only views it. An empty packet converts to an
    // empty text, which is then a fault for want of a root element.
    auto text = to_utf8(xmp, detected);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return Reader(*text, detected.form).read();
}

} // namespace chancela::pdf
