// The signature objects and the incremental writer on files whose object numbering is extreme.
// The input does not hold a PDF: its bytes choose one, which this target writes with correct
// offsets (unless a choice damages one) and signs like pdf_sign, with the same checks:
//   - the numbers of the catalog, the page tree, the page, a form, an existing signature widget
//     and the cross-reference stream, up to 2^31-1, and their generations;
//   - the trailer's /Size: right, too small, huge, negative, a real, missing;
//   - a cross-reference table or stream, and maybe an update of the file (the page gets a
//     widget) whose section is of either kind;
//   - references past the objects and past /Size, which lead nowhere;
//   - an AcroForm (none, in the catalog, an object) whose /Fields (none, empty, an object) lists
//     the widget or not, the widget hanging from the page's /Annots or not;
//   - a cross-reference entry that points a few bytes off, or a startxref that does.
// Each byte read past the end of the input is zero, so the empty input is the plain file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pdf_checks.hpp"

namespace {

constexpr long long int_max = std::numeric_limits<std::int32_t>::max();

class Choices {
public:
    explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    bool flag() { return (byte() & 1) != 0; }
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }
    template <typename T, std::size_t N> T pick(const std::array<T, N>& options) {
        return options[byte() % N];
    }

    // An object number: small ones most of the time, the edges of the ranges readers and our
    // int arithmetic take, or any positive 31-bit value.
    long long object_number(long long small) {
        static constexpr std::array<long long, 12> edges{
            8'388'606,   8'388'607,   8'388'608,   16'777'215,  65'535,  65'536,
            int_max - 4, int_max - 3, int_max - 2, int_max - 1, int_max, 1LL << 30};
        const std::uint8_t kind = byte();
        if (kind < 160) {
            return small;
        }
        if (kind < 200) {
            return 1 + kind % 40;
        }
        if (kind < 250) {
            return edges[kind % edges.size()];
        }
        return std::max<long long>(1, word() & 0x7fffffff);
    }

    int generation() {
        static constexpr std::array<int, 8> generations{0, 0, 0, 0, 0, 1, 2, 65535};
        return pick(generations);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

struct Id {
    long long number = 0;
    int generation = 0;

    std::string ref() const {
        return std::to_string(number) + " " + std::to_string(generation) + " R";
    }
};

// One cross-reference section's worth of objects, written after what is there already.
struct Section {
    std::map<long long, std::pair<Id, std::string>> objects; // by number
};

class Writer {
public:
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";

    // Writes the section's objects and its cross-reference (a stream when `stream` is set, as
    // object `stream_id`), with /Size `size` ("" for none), and returns where the section starts.
    std::size_t write(const Section& section, bool stream, Id stream_id, const std::string& size,
                      const std::string& trailer_entries, std::optional<std::size_t> prev,
                      std::optional<std::pair<long long, int>> damage) {
        std::vector<std::pair<Id, std::size_t>> entries;
        int index = 0;
        for (const auto& [number, object] : section.objects) {
            long long offset = static_cast<long long>(out.size());
            if (damage && damage->first == index) {
                offset = std::max(0LL, offset + damage->second);
            }
            ++index;
            entries.emplace_back(object.first, static_cast<std::size_t>(offset));
            out += object.first.ref().substr(0, object.first.ref().size() - 1) + "obj\n" +
                   object.second + "\nendobj\n";
        }
        const std::size_t start = out.size();
        std::string tail = trailer_entries;
        if (prev) {
            tail += " /Prev " + std::to_string(*prev);
        }
        if (!stream) {
            out += "xref\n";
            if (!prev) {
                out += "0 1\n0000000000 65535 f \n";
            }
            for (std::size_t i = 0; i < entries.size();) {
                std::size_t run = 1;
                while (i + run < entries.size() &&
                       entries[i + run].first.number ==
                           entries[i].first.number + static_cast<long long>(run)) {
                    ++run;
                }
                out += std::to_string(entries[i].first.number) + " " + std::to_string(run) + "\n";
                for (std::size_t j = i; j < i + run; ++j) {
                    char line[32];
                    std::snprintf(line, sizeof line, "%010zu %05d n \n", entries[j].second,
                                  entries[j].first.generation);
                    out += line;
                }
                i += run;
            }
            out += "trailer\n<<" + (size.empty() ? "" : " /Size " + size) + tail + " >>\n";
        } else {
            entries.emplace_back(stream_id, start);
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first.number < b.first.number; });
            std::string index_text = prev ? "" : "0 1";
            std::string data;
            if (!prev) {
                data += std::string("\x00\x00\x00\x00\x00\xff\xff", 7);
            }
            for (const auto& [id, offset] : entries) {
                index_text += (index_text.empty() ? "" : " ") + std::to_string(id.number) + " 1";
                data += '\x01';
                for (int shift = 24; shift >= 0; shift -= 8) {
                    data += static_cast<char>((offset >> shift) & 0xff);
                }
                data += static_cast<char>((id.generation >> 8) & 0xff);
                data += static_cast<char>(id.generation & 0xff);
            }
            out += stream_id.ref().substr(0, stream_id.ref().size() - 1) + "obj\n<< /Type /XRef" +
                   (size.empty() ? "" : " /Size " + size) + " /W [1 4 2] /Index [" + index_text +
                   "]" + tail + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                   "\nendstream\nendobj\n";
        }
        return start;
    }

    void finish(std::size_t xref, long long damage) {
        out += "startxref\n" +
               std::to_string(std::max(0LL, static_cast<long long>(xref) + damage)) + "\n%%EOF\n";
    }
};

// The /Size entry: right (one past the highest number), or one of the values files get wrong.
std::string size_entry(Choices& choose, long long highest) {
    switch (choose.byte() % 16) {
    case 1:
        return std::to_string(highest);
    case 2:
        return std::to_string(highest / 2 + 1);
    case 3:
        return "1";
    case 4:
        return "0";
    case 5:
        return "-1";
    case 6:
        return "-2147483648";
    case 7:
        return "2147483647";
    case 8:
        return "2147483648";
    case 9:
        return "4294967297";
    case 10:
        return "9223372036854775807";
    case 11:
        return "-9223372036854775808";
    case 12:
        return "";
    case 13:
        return std::to_string(highest + 1) + ".0";
    case 14:
        return std::to_string(highest + 2 + choose.byte());
    default:
        return std::to_string(highest + 1);
    }
}

// A reference that leads nowhere: just past the objects, around /Size, or anywhere.
std::string dangling_reference(Choices& choose, long long highest) {
    long long number = 0;
    switch (choose.byte() % 6) {
    case 0:
        number = highest + 1;
        break;
    case 1:
        number = highest + 2;
        break;
    case 2:
        number = highest + 3;
        break;
    case 3:
        number = highest + 4;
        break;
    case 4:
        number = choose.object_number(highest + 1);
        break;
    default:
        number = int_max;
        break;
    }
    return " " + std::to_string(std::min(number, int_max)) + " 0 R";
}

std::string build(Choices& choose) {
    // Object numbers, each one distinct.
    std::vector<long long> taken;
    const auto take = [&](long long small) {
        long long number = choose.object_number(small);
        while (std::find(taken.begin(), taken.end(), number) != taken.end()) {
            number = number % int_max + 1;
        }
        taken.push_back(number);
        return Id{number, choose.generation()};
    };
    const Id catalog = take(1);
    const Id pages = take(2);
    const Id page = take(3);
    const Id form = take(4);
    const Id fields = take(5);
    const Id widget = take(6);
    const Id xref_stream = take(7);
    const Id update_stream = take(8);

    enum { no_form, form_in_catalog, form_object };
    const int form_kind = choose.byte() % 3;
    enum { no_fields, empty_fields, widget_listed, fields_object_empty, fields_object_listed };
    const int fields_kind = choose.byte() % 5;
    enum { no_widget, widget_on_page, widget_in_update };
    const int widget_kind = choose.byte() % 3;
    const bool widget_is_signature = choose.byte() % 4 != 3;
    static constexpr std::array<const char*, 4> names{
        "(Signature1)", "(Signature2)", "(Signature1)",
        "<FEFF005300690067006E0061007400750072006500310029>"};
    const std::string widget_name = choose.pick(names);
    const bool table = choose.byte() % 2 == 0;
    const bool update_table = choose.byte() % 2 == 0;

    long long highest = 0;
    for (const long long number : taken) {
        highest = std::max(highest, number);
    }
    std::string catalog_dangling;
    std::string page_dangling;
    for (int i = choose.byte() % 4; i > 0; --i) {
        (choose.flag() ? catalog_dangling : page_dangling) += dangling_reference(choose, highest);
    }

    const bool has_widget = widget_kind != no_widget;
    const std::string listed =
        has_widget && (fields_kind == widget_listed || fields_kind == fields_object_listed)
            ? widget.ref()
            : "";
    std::string fields_entry;
    switch (fields_kind) {
    case empty_fields:
        fields_entry = " /Fields []";
        break;
    case widget_listed:
        fields_entry = " /Fields [" + listed + "]";
        break;
    case fields_object_empty:
    case fields_object_listed:
        fields_entry = " /Fields " + fields.ref();
        break;
    default:
        break;
    }
    const std::string form_body = "<<" + fields_entry + " /DA (/Helv 0 Tf 0 g) >>";

    Section first;
    std::string catalog_body = "<< /Type /Catalog /Pages " + pages.ref();
    if (form_kind == form_in_catalog) {
        catalog_body += " /AcroForm " + form_body;
    } else if (form_kind == form_object) {
        catalog_body += " /AcroForm " + form.ref();
        first.objects[form.number] = {form, form_body};
    }
    if (!catalog_dangling.empty()) {
        catalog_body += " /Extra [" + catalog_dangling + " ]";
    }
    first.objects[catalog.number] = {catalog, catalog_body + " >>"};
    if (form_kind != no_form &&
        (fields_kind == fields_object_empty || fields_kind == fields_object_listed)) {
        first.objects[fields.number] = {fields, "[" + listed + "]"};
    }
    first.objects[pages.number] = {pages, "<< /Type /Pages /Kids [" + page.ref() + "] /Count 1 >>"};
    const auto page_body = [&](bool with_widget) {
        return "<< /Type /Page /Parent " + pages.ref() + " /MediaBox [0 0 200 200]" +
               (with_widget ? " /Annots [" + widget.ref() + "]" : "") +
               (page_dangling.empty() ? "" : " /Extra [" + page_dangling + " ]") + " >>";
    };
    first.objects[page.number] = {page, page_body(widget_kind == widget_on_page)};
    const std::string widget_body =
        "<< /Type /Annot /Subtype /Widget" + std::string(widget_is_signature ? " /FT /Sig" : "") +
        " /T " + widget_name + " /Rect [0 0 0 0] /F 132 /P " + page.ref() + " >>";
    if (widget_kind == widget_on_page) {
        first.objects[widget.number] = {widget, widget_body};
    }

    // One object's entry or the startxref a few bytes off, now and then.
    std::optional<std::pair<long long, int>> damage;
    long long startxref_damage = 0;
    const std::uint8_t damage_kind = choose.byte();
    if (damage_kind >= 224) {
        const int delta = static_cast<std::int8_t>(choose.byte()) % 17;
        if (damage_kind >= 248) {
            startxref_damage = delta;
        } else {
            damage = std::pair<long long, int>{damage_kind % 8, delta};
        }
    }

    Writer writer;
    const std::string root = " /Root " + catalog.ref();
    const std::size_t first_xref = writer.write(
        first, !table, xref_stream, size_entry(choose, highest), root, std::nullopt, damage);
    std::size_t last_xref = first_xref;
    if (widget_kind == widget_in_update) {
        Section update;
        update.objects[page.number] = {page, page_body(true)};
        update.objects[widget.number] = {widget, widget_body};
        last_xref = writer.write(update, !update_table, update_stream, size_entry(choose, highest),
                                 root, first_xref, std::nullopt);
    }
    writer.finish(last_xref, startxref_damage);
    return writer.out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Choices choose(std::span<const std::uint8_t>(data, size));
    const std::string file = build(choose);
    chancela::fuzz::pdf::sign_and_check(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    return 0;
}
