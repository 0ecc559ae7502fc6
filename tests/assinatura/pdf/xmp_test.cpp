#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assinatura/pdf/xmp.hpp"

namespace chancela::pdf {
namespace {

// A packet as writers wrap it, around `description` (inside rdf:RDF).
std::string packet(const std::string& description) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
           description + "\n</rdf:RDF>\n</x:xmpmeta>\n" + std::string(40, ' ') +
           "\n<?xpacket end=\"w\"?>";
}

const std::string literal_prefix =
    packet("<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">"
           "<pdfaid:part>2</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>"
           "</rdf:Description>");
const std::string other_prefix =
    packet("<rdf:Description rdf:about=\"\" xmlns:a=\"http://www.aiim.org/pdfa/ns/id/\">"
           "<a:part>1</a:part></rdf:Description>");

// `utf8` (ASCII and Latin-1 letters here) in UTF-16 or UTF-32 of that byte order, the character
// U+FEFF first when `mark`.
std::string wide(const std::string& utf8, int width, bool big, bool mark) {
    std::u32string characters = mark ? U"\uFEFF" : U"";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            characters += char32_t{byte};
        } else { // two bytes, or the three of U+FEFF
            const bool three = byte == 0xEF;
            characters += three ? char32_t{0xFEFF}
                                : char32_t(((byte & 0x1F) << 6) |
                                           (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            i += three ? 2 : 1;
        }
    }
    std::string out;
    for (const char32_t c : characters) {
        std::string unit;
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
            unit += static_cast<char>((c >> shift) & 0xFF);
        }
        out += big ? unit : std::string(unit.rbegin(), unit.rend());
    }
    return out;
}

TEST(Xmp, FindsThePdfAIdentificationWhateverPrefixOrEncodingWritesIt) {
    struct Case {
        std::string name;
        std::string xmp;
        bool claim;
    };
    const std::vector<Case> cases = {
        {"literal prefix", literal_prefix, true},
        {"another prefix", other_prefix, true},
        {"default namespace",
         packet("<rdf:Description rdf:about=\"\"><part xmlns=\"http://www.aiim.org/pdfa/ns/id/\">"
                "3</part></rdf:Description>"),
         true},
        {"attribute form",
         packet("<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" "
                "pdfaid:part=\"1\" pdfaid:conformance=\"A\"/>"),
         true},
        {"attribute form, another prefix, the URI with a reference",
         packet("<rdf:Description rdf:about=\"\" xmlns:id=\"http://www.aiim.org/pdfa/ns/id&#x2F;\" "
                "id:part='1'/>"),
         true},
        {"a prefix bound again inside",
         packet("<rdf:Description rdf:about=\"\" xmlns:p=\"http://example.com/\">"
                "<q:x xmlns:q=\"urn:q\" xmlns:p=\"http://www.aiim.org/pdfa/ns/id/\"><p:part>1"
                "</p:part></q:x></rdf:Description>"),
         true},
        {"UTF-8 with a byte order mark", "\xEF\xBB\xBF" + other_prefix, true},
        {"UTF-16 LE with a byte order mark", wide(other_prefix, 2, false, true), true},
        {"UTF-16 BE with a byte order mark", wide(other_prefix, 2, true, true), true},
        {"UTF-16 LE told by its first bytes", wide(other_prefix, 2, false, false), true},
        {"UTF-32 LE with a byte order mark", wide(other_prefix, 4, false, true), true},
        {"UTF-32 BE told by its first bytes", wide(other_prefix, 4, true, false), true},
        {"UTF-16 with its declaration",
         wide("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + literal_prefix, 2, false, true),
         true},
        // What only looks like it.
        {"no claim",
         packet("<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" "
                "pdf:Producer=\"Jos\xC3\xA9\"/>"),
         false},
        {"the prefix bound to another namespace",
         packet("<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/\">"
                "<pdfaid:part>1</pdfaid:part></rdf:Description>"),
         false},
        {"the name in a comment and a text",
         packet(
             "<!-- pdfaid:part --><rdf:Description rdf:about=\"\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>pdfaid:part=\"1\"</dc:title>"
             "</rdf:Description>"),
         false},
        {"an attribute without a prefix has no namespace",
         packet("<rdf:Description rdf:about=\"\" xmlns=\"http://www.aiim.org/pdfa/ns/id/\" "
                "part=\"1\"/>"),
         false},
        {"the binding ends with its element",
         packet("<rdf:Description rdf:about=\"\" xmlns:a=\"urn:a\"><b:x "
                "xmlns:b=\"http://www.aiim.org/pdfa/ns/id/\"/><a:part>1</a:part>"
                "</rdf:Description>"),
         false},
    };
    for (const Case& c : cases) {
        const auto claim = xmp_claims_pdf_a(c.xmp);
        ASSERT_TRUE(claim) << c.name << ": " << claim.error();
        EXPECT_EQ(*claim, c.claim) << c.name;
    }
}

// Metadata that cannot be read may say anything: the caller takes it as a claim, with this text.
TEST(Xmp, MetadataThatIsNotWellFormedSaysWhy) {
    const std::string description = "<rdf:Description rdf:about=\"\"/>";
    struct Case {
        std::string name;
        std::string xmp;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "XML malformado: falta o elemento raiz (caractere 1)"},
        {"a tag closed by another", "<a><b></a></b>",
         "XML malformado: </a> fecha <b> (caractere 11)"},
        {"cut short", packet(description).substr(0, packet(description).find("/>") + 2),
         "XML malformado: <rdf:RDF> sem fim"},
        {"an undeclared prefix", "<a><p:part>1</p:part></a>",
         "XML malformado: prefixo p não declarado (caractere 12)"},
        {"a document type", "<!DOCTYPE x [<!ENTITY a \"b\">]><x/>",
         "XML malformado: declaração DOCTYPE não é aceita no XMP (caractere 1)"},
        {"an unknown entity", "<a>&pdfa;</a>",
         "XML malformado: referência de entidade desconhecida (caractere 9)"},
        {"an attribute twice by its namespace",
         "<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:b=\"1\" q:b=\"2\"/>",
         "XML malformado: atributo q:b repetido"},
        {"a second root", "<a/><b/>",
         "XML malformado: conteúdo depois do elemento raiz (caractere 5)"},
        {"an encoding the bytes do not have", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
         "XML malformado: a codificação declarada (UTF-16) não é a do pacote (UTF-8)"},
        // A text never quotes a long or broken piece of the file.
        {"an encoding name that is none", "<?xml version=\"1.0\" encoding=\"UTF-16\n<a\"?><a/>",
         "XML malformado: declaração XML inválida (caractere 41)"},
        {"a long prefix", "<" + std::string(60, 'p') + ":a/>",
         "XML malformado: prefixo " + std::string(40, 'p') + "... não declarado (caractere 66)"},
        {"a byte that is no UTF-8", "<a>\xC3(</a>", "UTF-8 inválido no byte 3"},
        {"a control character", "<a>\x01</a>", "UTF-8 inválido no byte 3"},
        {"UTF-16 cut in the middle of a unit", wide("<a/>", 2, false, true) + "x",
         "UTF-16 inválido no byte 10"},
        {"a lone surrogate", std::string("\xFF\xFE<\x00\x00\xD8/\x00>\x00", 10),
         "UTF-16 inválido no byte 4"},
    };
    for (const Case& c : cases) {
        const auto claim = xmp_claims_pdf_a(c.xmp);
        ASSERT_FALSE(claim) << c.name;
        EXPECT_TRUE(claim.error().starts_with(c.error)) << c.name << ": " << claim.error();
    }
}

} // namespace
} // namespace chancela::pdf
