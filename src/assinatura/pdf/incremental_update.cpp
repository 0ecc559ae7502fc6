#include "assinatura/pdf/incremental_update.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/byte_source.hpp"
#include "assinatura/pdf/object_writer.hpp"
#include "assinatura/pdf/qpdf_seam.hpp"
#include "assinatura/pdf/signature_objects.hpp"
#include "comum/text.hpp"

namespace chancela::pdf {
namespace {

struct Entry {
    int number;
    int generation;
    std::size_t offset;
};

// Runs of consecutive object numbers: (first, count).
std::vector<std::pair<int, int>> subsections(const std::vector<Entry>& entries) {
    std::vector<std::pair<int, int>> runs;
    for (const Entry& e : entries) {
        if (!runs.empty() && runs.back().first + runs.back().second == e.number) {
            ++runs.back().second;
        } else {
            runs.emplace_back(e.number, 1);
        }
    }
    return runs;
}

// The trailer entries the update repeats, and /Prev.
void write_trailer_entries(ObjectWriter& writer, std::string& out, QPDFObjectHandle trailer,
                           std::size_t prev) {
    for (const char* key : {"/Root", "/Info", "/ID", "/Encrypt"}) {
        if (trailer.hasKey(key)) {
            out += format(" {} ", key);
            writer.write_plain(trailer.getKey(key));
        }
    }
    out += format(" /Prev {}", prev);
}

void write_xref_table(std::string& out, std::size_t base, const std::vector<Entry>& entries,
                      ObjectWriter& writer, const QPDFObjectHandle& trailer, std::size_t prev,
                      int size) {
    const std::size_t xref_offset = base + out.size();
    out += "xref\n";
    auto entry = entries.begin();
    for (const auto& [first, count] : subsections(entries)) {
        out += format("{} {}\n", first, count);
        for (int i = 0; i < count; ++i, ++entry) {
            char line[21];
            std::snprintf(line, sizeof line, "%010zu %05d n \n", entry->offset, entry->generation);
            out.append(line, 20);
        }
    }
    out += format("trailer\n<< /Size {}", size);
    write_trailer_entries(writer, out, trailer, prev);
    out += format(" >>\nstartxref\n{}\n%%EOF", xref_offset);
}

// A cross-reference stream (uncompressed, /W [1 k 2]) as object `size`.
void write_xref_stream(std::string& out, std::size_t base, std::vector<Entry> entries,
                       ObjectWriter& writer, const QPDFObjectHandle& trailer, std::size_t prev,
                       int size) {
    const std::size_t xref_offset = base + out.size();
    entries.push_back({size, 0, xref_offset});
    int width = 1;
    while (width < 8 && (xref_offset >> (8 * width)) != 0) {
        ++width;
    }
    std::string data;
    for (const Entry& e : entries) {
        data += '\x01';
        for (int i = width - 1; i >= 0; --i) {
            data += static_cast<char>((e.offset >> (8 * i)) & 0xff);
        }
        data += static_cast<char>((e.generation >> 8) & 0xff);
        data += static_cast<char>(e.generation & 0xff);
    }
    out += format("{} 0 obj\n<< /Type /XRef /Size {} /Index [", size, size + 1);
    bool first = true;
    for (const auto& [number, count] : subsections(entries)) {
        out += format(first ? "{} {}" : " {} {}", number, count);
        first = false;
    }
    out += format("] /W [1 {} 2]", width);
    write_trailer_entries(writer, out, trailer, prev);
    out += format(" /Length {} >>\nstream\n", data.size());
    out += data;
    out += format("\nendstream\nendobj\nstartxref\n{}\n%%EOF", xref_offset);
}

IncrementalUpdate write_update(PdfDocument& document, const StringCipher* cipher,
                               const StringCipher* stream_cipher) {
    QPDF& pdf = document.qpdf();
    const SignatureObjects& added = *document.signature_objects();
    const ByteSource& posted = document.source();
    const auto base = static_cast<std::size_t>(posted.size());
    const auto last = read_bytes(posted, base - 1, 1);
    if (!last || last->empty()) {
        throw std::runtime_error(last ? "unexpected end of file" : last.error());
    }

    IncrementalUpdate update;
    std::string& out = update.text;
    if (last->back() != '\n' && last->back() != '\r') {
        out += '\n';
    }
    ObjectWriter writer(out, cipher, stream_cipher);
    std::vector<Entry> entries;
    for (const QPDFObjGen id : added.written) {
        entries.push_back({id.getObj(), id.getGen(), base + out.size()});
        if (id == added.signature) {
            const Placeholders at = writer.write_signature(id, pdf.getObject(id));
            update.contents = base + at.contents;
            update.contents_bytes = at.contents_bytes;
            update.byte_range = base + at.byte_range;
        } else {
            writer.write_object(id, pdf.getObject(id));
        }
    }
    QPDFObjectHandle trailer = pdf.getTrailer();
    const std::size_t prev = document.last_xref_offset();
    if (document.last_xref_kind() == XrefKind::stream) {
        write_xref_stream(out, base, std::move(entries), writer, trailer, prev, added.size);
    } else {
        write_xref_table(out, base, entries, writer, trailer, prev, added.size);
    }
    return update;
}

} // namespace

std::expected<IncrementalUpdate, std::string> write_incremental_update(PdfDocument& document) {
    return with_qpdf([&]() -> std::expected<IncrementalUpdate, std::string> {
        const auto cipher = StringCipher::for_document(document.qpdf());
        if (!cipher) {
            return std::unexpected(cipher.error());
        }
        // Streams only with a seal: a file whose stream method is unknown still signs without one.
        const auto& written = document.signature_objects()->written;
        const bool streams = std::ranges::any_of(
            written, [&](QPDFObjGen id) { return document.qpdf().getObject(id).isStream(); });
        std::expected<std::optional<StringCipher>, std::string> stream_cipher = std::nullopt;
        if (streams) {
            stream_cipher =
                StringCipher::for_document(document.qpdf(), StringCipher::Target::streams);
        }
        if (!stream_cipher) {
            return std::unexpected(stream_cipher.error());
        }
        return write_update(document, cipher->has_value() ? &**cipher : nullptr,
                            stream_cipher->has_value() ? &**stream_cipher : nullptr);
    });
}

void fill_byte_range(std::string& text, std::size_t posted_size, const IncrementalUpdate& update) {
    const std::size_t gap_end = update.contents + 2 * update.contents_bytes + 2;
    const std::size_t file_size = posted_size + text.size();
    std::string range = format("[0 {} {} {}]", update.contents, gap_end, file_size - gap_end);
    range.resize(byte_range_width, ' ');
    std::memcpy(text.data() + (update.byte_range - posted_size), range.data(), range.size());
}

} // namespace chancela::pdf
