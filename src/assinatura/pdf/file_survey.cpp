#include "assinatura/pdf/file_survey.hpp"

#include <algorithm>
#include <array>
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

#include "assinatura/pdf/byte_source.hpp"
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

// One pass over the bytes, in pieces, for what plain scans of them tell: the highest n of every
// "n g R" and "n g obj", every "SignatureN" (a field in a part that qpdf does not read keeps its
// name too), and which stretches of bytes hold a mark (marked_starts). What a piece ends in the
// middle of is carried into the next: the runs of digits and spaces before a keyword, the last
// characters read and the digits of a name.
class ByteScan {
public:
    // `starts`: where the objects stored uncompressed start, ascending; the stretch of each runs
    // up to the next.
    explicit ByteScan(const std::vector<std::size_t>& starts)
        : starts_(starts), marked_(starts.size(), false) {}

    void take(std::uint64_t offset, std::string_view piece) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            step(static_cast<std::size_t>(offset + i), piece[i]);
        }
    }

    // After the last piece, `size` being the bytes' length.
    void finish(std::size_t size) {
        if (previous_ == 'T' && before_previous_ == '/') {
            mark(size - 2);
        }
        end_name();
    }

    long long highest_number() const { return highest_; }
    std::set<std::string>& names() { return names_; }
    // Whether the stretch that starts at starts[i] holds a mark.
    const std::vector<bool>& marked_starts() const { return marked_; }

private:
    enum class Kind { other, space, digit };
    struct Run {
        Kind kind = Kind::other;
        long long value = 0; // a run of digits: its number (one past any limit when too long)
    };

    static Kind kind_of(char c) {
        return separates_tokens(c) ? Kind::space : is_digit(c) ? Kind::digit : Kind::other;
    }

    // The n of "n g " ending right here, when the text reads so.
    std::optional<long long> number_before() const {
        if (runs_[3].kind == Kind::space && runs_[2].kind == Kind::digit &&
            runs_[1].kind == Kind::space && runs_[0].kind == Kind::digit) {
            return runs_[0].value;
        }
        return std::nullopt;
    }

    void note_number(std::optional<long long> number) {
        if (number) {
            highest_ = std::max(highest_, *number);
        }
    }

    // The marks: the name /T, as the token "/T" or behind any "#" (a name may write its letters
    // as escapes: "/#54"), and any "%" (a comment may stand between the parts of a reference:
    // "5 0 %...\nR").
    void mark(std::size_t at) {
        const auto next = std::upper_bound(starts_.begin(), starts_.end(), at);
        if (next != starts_.begin()) {
            marked_[static_cast<std::size_t>(next - starts_.begin() - 1)] = true;
        }
    }

    void end_name() {
        if (in_name_ && !name_digits_.empty()) {
            names_.insert(std::string(stem) + name_digits_);
        }
        in_name_ = false;
        name_digits_.clear();
    }

    void step(std::size_t at, char c) {
        if (c == '#' || c == '%') {
            mark(at);
        }
        if (previous_ == 'T' && before_previous_ == '/' && ends_token(c)) {
            mark(at - 2);
        }
        if (c == 'R') {
            note_number(number_before());
        } else if (c == 'o') {
            number_at_o_ = number_before();
        } else if (c == 'j' && previous_ == 'b' && before_previous_ == 'o') {
            note_number(number_at_o_);
        }

        const Kind kind = kind_of(c);
        if (kind != runs_[3].kind) {
            std::rotate(runs_.begin(), runs_.begin() + 1, runs_.end());
            runs_[3] = Run{kind, 0};
        }
        if (kind == Kind::digit) {
            constexpr long long limit = std::numeric_limits<long long>::max();
            const int digit = c - '0';
            long long& value = runs_[3].value;
            value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
        }

        if (in_name_) {
            if (is_digit(c)) {
                name_digits_ += c;
            } else {
                end_name();
            }
        }
        last_.erase(0, last_.size() == stem.size() ? 1 : 0);
        last_ += c;
        if (last_ == stem) {
            in_name_ = true;
        }
        before_previous_ = previous_;
        previous_ = c;
    }

    static constexpr std::string_view stem = "Signature";

    const std::vector<std::size_t>& starts_;
    std::vector<bool> marked_;
    long long highest_ = 0;
    std::set<std::string> names_;
    std::array<Run, 4> runs_{}; // the last four runs of one kind, the latest last
    std::optional<long long> number_at_o_;
    char previous_ = 0;
    char before_previous_ = 0;
    std::string last_; // the last characters read, as many as "Signature" has
    bool in_name_ = false;
    std::string name_digits_;
};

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

// Where the objects stored uncompressed start, ascending.
std::vector<std::size_t> object_starts(const XrefTable& table) {
    std::vector<std::size_t> starts;
    for (const auto& [id, entry] : table) {
        if (entry.getType() == 1) {
            starts.push_back(static_cast<std::size_t>(entry.getOffset()));
        }
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

// The objects whose bytes do not tell everything: those in object streams, and those stored
// uncompressed whose stretch of bytes, up to the next object the table places after it, holds a
// mark (ByteScan). The plain scans of the bytes see every name and reference of the others.
std::vector<Handle> objects_to_read(QPDF& pdf, const XrefTable& table,
                                    const std::vector<std::size_t>& starts,
                                    const std::vector<bool>& marked) {
    std::vector<Handle> out;
    for (const auto& [id, entry] : table) {
        if (entry.getType() == 1) {
            const auto start = static_cast<std::size_t>(entry.getOffset());
            const auto at = std::lower_bound(starts.begin(), starts.end(), start);
            if (!marked[static_cast<std::size_t>(at - starts.begin())]) {
                continue;
            }
        }
        out.push_back(pdf.getObject(id));
    }
    return out;
}

// Whether `text`, read at an entry's offset, opens object `id` ("n g obj") as qpdf reads a header
// (or more strictly: only the spaces of the standard between the parts); nothing when `text`
// ends before that is known and is not the end of the file.
std::optional<bool> opens_object(std::string_view text, bool to_end, QPDFObjGen id) {
    std::string_view rest = text;
    bool short_text = false;
    const auto number = [&](int expected) {
        std::size_t digits = 0;
        while (digits < rest.size() && is_digit(rest[digits])) {
            ++digits;
        }
        short_text = short_text || (digits == rest.size() && !to_end);
        const bool same = digits > 0 && number_value(rest.substr(0, digits)) == expected;
        rest.remove_prefix(digits);
        return same && !short_text;
    };
    const auto space = [&] {
        std::size_t n = 0;
        while (n < rest.size() && is_white_space(rest[n])) {
            ++n;
        }
        short_text = short_text || (n == rest.size() && !to_end);
        rest.remove_prefix(n);
        return n > 0 && !short_text;
    };
    // "objx" is another word: qpdf would have to rebuild the table to find the object.
    const bool header = number(id.getObj()) && space() && number(id.getGen()) && space();
    if (short_text || (header && rest.size() < 4 && !to_end)) {
        return std::nullopt;
    }
    return header && rest.starts_with("obj") && (rest.size() == 3 || ends_token(rest[3]));
}

// The first table entry that leads to another object or to none.
std::expected<std::optional<QPDFObjGen>, std::string> misplaced_object(const XrefTable& table,
                                                                       const ByteSource& source) {
    for (const auto& [id, entry] : table) {
        if (entry.getType() != 1) {
            continue;
        }
        const auto opens = decide_over<bool>(
            source, static_cast<std::uint64_t>(entry.getOffset()), 64,
            [id](std::string_view text, bool to_end) { return opens_object(text, to_end, id); });
        if (!opens) {
            return std::unexpected(opens.error());
        }
        if (!*opens) {
            return id;
        }
    }
    return std::nullopt;
}

// Whether a load that may rebuild the cross-reference table has to.
bool needs_rebuilt_table(const ByteSource& source) {
    const auto rebuilt = with_qpdf([&] {
        QPDF recovering;
        recovering.setSuppressWarnings(true);
        recovering.processInputSource(make_input_source(source));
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
    const ByteSource& source = document.source();
    const XrefTable table = pdf.getXRefTable();
    const auto misplaced = misplaced_object(table, source);
    if (!misplaced) {
        return std::unexpected(misplaced.error());
    }
    if (*misplaced) {
        return std::unexpected("The object id found did not match the requested object");
    }
    const std::vector<std::size_t> starts = object_starts(table);
    ByteScan scan(starts);
    const auto scanned = for_each_piece(
        source, 0, piece_size,
        [&scan](std::uint64_t offset, std::string_view piece) { scan.take(offset, piece); });
    if (!scanned) {
        return std::unexpected(scanned.error());
    }
    scan.finish(static_cast<std::size_t>(source.size()));
    // Every entry opens its object, so qpdf finds each object where the table says. It reads
    // the objects whose bytes do not tell everything; the rest is read from the bytes.
    FileSurvey found;
    if (!table.empty()) {
        found.highest_number = table.rbegin()->first.getObj();
    }
    read_object(pdf.getTrailer(), found);
    for (const Handle& object : objects_to_read(pdf, table, starts, scan.marked_starts())) {
        found.highest_number =
            std::max<long long>(found.highest_number, object.getObjGen().getObj());
        read_object(object, found);
    }
    // A fault inside an object leaves the table sound; any other is refused.
    if (const auto fault = take_warning(pdf); fault && needs_rebuilt_table(source)) {
        return std::unexpected(*fault);
    }
    Handle size = pdf.getTrailer().getKey("/Size");
    if (size.isInteger() && size.getIntValue() > 0) {
        found.highest_number = std::max(found.highest_number, size.getIntValue() - 1);
    }
    found.highest_number = std::max(found.highest_number, scan.highest_number());
    found.names.merge(scan.names());
    return found;
}

} // namespace

std::expected<FileSurvey, std::string> survey_file(PdfDocument& document) {
    return with_qpdf([&] { return survey(document); });
}

} // namespace chancela::pdf
