/*
 * Turns qpdf object handles into PDF text by appending to one string the caller owns, so the
 * offsets it hands back count from the start of that string, including text already in it. The
 * public methods write an object's frame and descend through write_value, write_direct and
 * write_dictionary, which call one another for nested arrays and dictionaries. The enclosing
 * object's number travels down as `owner`, because strings are encrypted under it at whatever
 * depth they stand. An indirect handle met inside a value ends the descent as a reference, so
 * cycles between objects do not recurse.
 */
#include "assinatura/pdf/object_writer.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "assinatura/pdf/signature_objects.hpp"
#include "comum/text.hpp"

namespace chancela::pdf {
namespace {

// The entries of the signature field, signature dictionary and AcroForm, in the order they are
// written; other keys follow by name.
constexpr std::array<std::string_view, 16> leading_keys{
    "/Type",     "/Subtype",   "/FT",     "/Filter",  "/SubFilter", "/T",
    "/V",        "/Rect",      "/M",      "/Name",    "/Reason",    "/Location",
    "/Contents", "/ByteRange", "/Fields", "/SigFlags"};

// The position in leading_keys, or its size, 16, for a key not listed there: /Type gives 0,
// /Contents 12, /Pages 16.
std::size_t rank(const std::string& key) {
    const auto it = std::find(leading_keys.begin(), leading_keys.end(), key);
    return static_cast<std::size_t>(it - leading_keys.begin());
}

std::vector<std::string> ordered_keys(QPDFObjectHandle dictionary) {
    const auto keys = dictionary.getKeys(); // by name
    std::vector<std::string> ordered(keys.begin(), keys.end());
    // The sort must be stable: unlisted keys share one rank and keep the name order they came in.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return ordered;
}

} // namespace

void ObjectWriter::write_object(QPDFObjGen id, const QPDFObjectHandle& object) {
    out_ += format("{} {} obj\n", id.getObj(), id.getGen());
    QPDFObjectHandle value = object;
    if (!value.isStream()) {
        // Not write_value: `object` may be an indirect handle, and its body would then be a
        // reference to itself.
        write_direct(value, id);
        out_ += "\nendobj\n";
        return;
    }
    const auto raw = value.getRawStreamData();
    std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    // Encryption comes before /Length is set, since it can change the size and /Length must count
    // the bytes that are really written.
    if (stream_cipher_ != nullptr) {
        data = stream_cipher_->encrypt(data, id);
    }
    QPDFObjectHandle dictionary = value.getDict();
    dictionary.replaceKey("/Length",
                          QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
    write_dictionary(dictionary, id, nullptr);
    out_ += "\nstream\n";
    out_ += data;
    out_ += "\nendstream\nendobj\n";
}

Placeholders ObjectWriter::write_signature(QPDFObjGen id, const QPDFObjectHandle& signature) {
    Placeholders placeholders;
    out_ += format("{} {} obj\n", id.getObj(), id.getGen());
    write_dictionary(signature, id, &placeholders);
    out_ += "\nendobj\n";
    return placeholders;
}

void ObjectWriter::write_plain(const QPDFObjectHandle& value) {
    const StringCipher* cipher = cipher_;
    // With cipher_ null, write_string takes its plain branch at every depth, so the empty owner is
    // never used for a key. The cipher is put back for the objects that follow.
    cipher_ = nullptr;
    write_value(value, QPDFObjGen());
    cipher_ = cipher;
}

void ObjectWriter::write_value(const QPDFObjectHandle& value, QPDFObjGen owner) {
    if (value.isIndirect()) {
        out_ += format("{} {} R", value.getObjectID(), value.getGeneration());
    } else {
        write_direct(value, owner);
    }
}

void ObjectWriter::write_direct(QPDFObjectHandle value, QPDFObjGen owner) {
    switch (value.getTypeCode()) {
    case ::ot_string:
        write_string(value.getStringValue(), owner);
        break;
    case ::ot_array: {
        out_ += '[';
        bool first = true;
        for (const QPDFObjectHandle& item : value.aitems()) {
            if (!first) {
                out_ += ' ';
            }
            first = false;
            write_value(item, owner);
        }
        out_ += ']';
        break;
    }
    case ::ot_dictionary:
        write_dictionary(value, owner, nullptr);
        break;
    case ::ot_boolean:
    case ::ot_integer:
    case ::ot_real:
    case ::ot_name:
        out_ += value.unparse();
        break;
    default: // null, and what cannot stand in a direct object
        out_ += "null";
        break;
    }
}

void ObjectWriter::write_dictionary(QPDFObjectHandle dictionary, QPDFObjGen owner,
                                    Placeholders* placeholders) {
    out_ += "<<";
    for (const std::string& key : ordered_keys(dictionary)) {
        out_ += ' ';
        out_ += QPDFObjectHandle::newName(key).unparse();
        out_ += ' ';
        if (placeholders && key == "/Contents") {
            // Taken before the bracket is appended, so the offset is that of the "<" itself. A
            // /Contents of 3 bytes becomes <000000>.
            placeholders->contents = out_.size();
            placeholders->contents_bytes = dictionary.getKey("/Contents").getStringValue().size();
            out_ += '<';
            out_.append(2 * placeholders->contents_bytes, '0');
            out_ += '>';
        } else if (placeholders && key == "/ByteRange") {
            placeholders->byte_range = out_.size();
            std::string empty = "[0 0 0 0]";
            // Adds 27 spaces after the 9 characters, so that real offsets can be filled in later
            // without moving anything behind them.
            empty.resize(byte_range_width, ' ');
            out_ += empty;
        } else {
            write_value(dictionary.getKey(key), owner);
        }
    }
    out_ += " >>";
}

void ObjectWriter::write_string(const std::string& bytes, QPDFObjGen owner) {
    if (!cipher_) {
        out_ += QPDFObjectHandle::newString(bytes).unparse();
        return;
    }
    // Ciphertext can hold any byte value; hexadecimal digits need no escaping.
    const std::string secret = cipher_->encrypt(bytes, owner);
    out_ += '<';
    write_hex({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()},
              std::back_inserter(out_));
    out_ += '>';
}

} // namespace chancela::pdf
