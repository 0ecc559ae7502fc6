// A log line made from a caller's bytes, as the console copies a challenge line to the log: the
// input is the value after a fixed text, and also a whole line. Every line made:
//  - is one line that starts with its UTC time and a space;
//  - holds no C0 control, DEL, U+0085, U+2028 or U+2029, and is well-formed UTF-8;
//  - stays within a fixed bound whatever the value's length;
//  - shows a short value that needs no escape exactly as it is.
// The line is then appended to a record file, which must hold exactly that line afterwards.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>

#include <unistd.h>

#include "check.hpp"
#include "comum/log_text.hpp"
#include "comum/record_file.hpp"
#include "comum/text.hpp"
#include "text.hpp"

namespace {

using chancela::fuzz::printable;
namespace log_text = chancela::log_text;

constexpr std::string_view label = "Frase recebida : ";

bool needs_escape(std::string_view text) {
    return !chancela::fuzz::valid_utf8(text) ||
           std::ranges::any_of(text,
                               [](char c) {
                                   const auto byte = static_cast<unsigned char>(c);
                                   return byte < 0x20 || byte == 0x7f;
                               }) ||
           text.find("\xc2\x85") != std::string_view::npos ||
           text.find("\xe2\x80\xa8") != std::string_view::npos ||
           text.find("\xe2\x80\xa9") != std::string_view::npos;
}

void check_line(const std::string& line, std::string_view text, std::string_view value) {
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
    FUZZ_CHECK(line.size() >= 25 && std::regex_match(line.substr(0, 25), stamp), printable(line));
    FUZZ_CHECK(!needs_escape(line), printable(line));
    // Each byte shown takes at most four (\xHH); a cut value adds its length and digest.
    const std::size_t shown =
        value.size() <= log_text::whole_limit ? value.size() : log_text::kept_prefix + 100;
    FUZZ_CHECK(line.size() <= 25 + 4 * (text.size() + shown),
               chancela::format("{} bytes for a value of {}", line.size(), value.size()));
    if (value.size() <= log_text::whole_limit && !needs_escape(value)) {
        FUZZ_CHECK(line.ends_with(value), printable(line));
    }
}

// A folder of the process's own for the record file, removed when the process ends.
struct RecordFolder {
    RecordFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "log_line-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        folder = pattern;
    }
    ~RecordFolder() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder;
};

std::filesystem::path record_path() {
    static const RecordFolder record;
    return record.folder / "chancela.log";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::now();

    const std::string with_value = log_text::line(now, label, input);
    check_line(with_value, label, input);
    const std::string whole = log_text::line(now, input);
    if (input.size() <= 4096) { // a whole line is the system's own text, bounded by the code
        check_line(whole, input, {});
    }

    std::filesystem::remove(record_path());
    chancela::RecordFile record(record_path(), 1 << 20, 1);
    FUZZ_CHECK(record.append(with_value).has_value(), "the record file took no line");
    std::ifstream in(record_path(), std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    FUZZ_CHECK(written == with_value + "\n", printable(written));
    return 0;
}
