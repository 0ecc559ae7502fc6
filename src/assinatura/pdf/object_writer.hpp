#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/string_cipher.hpp"
#include "comum/hex.hpp"

namespace chancela::pdf {

// Room for "[0 a b c]" with offsets of up to ten digits; the rest is filled with spaces.
inline constexpr std::size_t byte_range_width = 36;

// Where the signature dictionary's placeholders stand in the text written.
struct Placeholders {
    std::size_t contents = 0;       // the "<" that opens the /Contents string
    std::size_t contents_bytes = 0; // the bytes it has room for (twice as many digits)
    std::size_t byte_range = 0;     // the "[" that opens the /ByteRange array
};

// Writes objects of an incremental update as PDF text: values as qpdf holds them, references
// as "n g R", dictionary entries in one fixed order (the entries of the signature objects first,
// in the order they are listed in, then the others by name), and, in an encrypted file, every
// string and stream encrypted with the key of the object that holds it.
class ObjectWriter {
public:
    ObjectWriter(std::string& out, const StringCipher* cipher,
                 const StringCipher* stream_cipher = nullptr)
        : out_(out), cipher_(cipher), stream_cipher_(stream_cipher) {}

    // "n g obj", the object's value, "endobj"; a stream (one this update made, its data
    // unfiltered) with its dictionary, its /Length set to the data written, and its data.
    void write_object(QPDFObjGen id, const QPDFObjectHandle& object);
    // Same, for the signature dictionary: its /Contents is written as the placeholder (a
    // hexadecimal string of as many zero bytes as the dictionary's /Contents holds, never
    // encrypted) and its /ByteRange as a fixed-width
    // array to fill in later. Offsets are into the text written.
    Placeholders write_signature(QPDFObjGen id, const QPDFObjectHandle& signature);
    // A value of the trailer (never encrypted).
    void write_plain(const QPDFObjectHandle& value);

private:
    // A value inside an object: references stay references.
    void write_value(const QPDFObjectHandle& value, QPDFObjGen owner);
    // The value itself, also for an object's own handle.
    void write_direct(QPDFObjectHandle value, QPDFObjGen owner);
    void write_dictionary(QPDFObjectHandle dictionary, QPDFObjGen owner,
                          Placeholders* placeholders);
    void write_string(const std::string& bytes, QPDFObjGen owner);

    std::string& out_;
    const StringCipher* cipher_;
    const StringCipher* stream_cipher_;
};

} // namespace chancela::pdf
