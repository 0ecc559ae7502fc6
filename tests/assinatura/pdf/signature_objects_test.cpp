#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/signature_objects.hpp"
#include "comum/base64.hpp"
#include "comum/seal_placement.hpp"
#include "comum/text.hpp"
#include "pdf_test_support.hpp"

namespace chancela::test {
namespace {

using Handle = QPDFObjectHandle;

pdf::PdfDocument load(const std::string& bytes) {
    auto loaded = pdf::load_pdf_for_signing(base64::encode(bytes));
    if (!loaded) {
        throw std::runtime_error(loaded.error());
    }
    return std::move(*loaded);
}

// What becomes of the file's bytes: the refusal of load_pdf_for_signing, which makes every check
// that can refuse the file before any token call, else add_signature_objects's outcome.
std::expected<void, std::string> load_and_add(const std::string& bytes) {
    auto loaded = pdf::load_pdf_for_signing(base64::encode(bytes));
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return pdf::add_signature_objects(*loaded);
}

pdf::PdfDocument load_corpus(std::string_view name) {
    return load(text_of(read_file(corpus(name))));
}

std::vector<int> numbers(const std::vector<QPDFObjGen>& ids) {
    std::vector<int> out;
    for (const auto& id : ids) {
        out.push_back(id.getObj());
    }
    return out;
}

std::vector<std::string> field_names(Handle fields) {
    std::vector<std::string> names;
    for (Handle field : fields.aitems()) {
        names.push_back(field.getKey("/T").getUTF8Value());
    }
    return names;
}

struct FormCase {
    std::string file;
    std::string trailer_from, trailer_to; // an edit of the trailer, when not empty
    int field;                            // N+1
    std::vector<std::string> fields;      // names the AcroForm lists afterwards, in order
    std::vector<int> written;             // objects the update writes
};

TEST(AddSignatureObjects, TheCatalogReachesAnAcroFormListingEveryFieldAndTheNewOneLast) {
    const std::vector<FormCase> cases = {
        // No AcroForm: a new one, N+3, and the catalog is rewritten to point at it.
        {"minimal.pdf", "", "", 7, {"Signature1"}, {1, 7, 8, 9}},
        // /Size larger than the highest object in use: N follows /Size.
        {"minimal.pdf", "/Size 7", "/Size 20", 20, {"Signature1"}, {1, 20, 21, 22}},
        // An AcroForm object: only it changes.
        {"form-fields.pdf", "", "", 10, {"Nome", "Data", "Signature1"}, {7, 10, 11}},
        // An AcroForm held in the catalog: the catalog changes.
        {"form-in-catalog.pdf", "", "", 10, {"Nome", "Data", "Signature1"}, {1, 10, 11}},
        // Fields in an array object: the array object and the AcroForm (SigFlags) change.
        {"fields-reference.pdf", "", "", 11, {"Nome", "Data", "Signature1"}, {7, 10, 11, 12}},
        // A reference to an object the file lacks is a null AcroForm: a new one is made, so
        // that readers find the signature. Number 40 is not free: 40 0 R already means null.
        {"dangling-form.pdf", "", "", 41, {"Signature1"}, {1, 41, 42, 43}},
        // The page's /Contents 9 0 R points past /Size 7: a new object 9 would become its content.
        {"dangling-contents.pdf", "", "", 10, {"Signature1"}, {1, 10, 11, 12}},
        // "Signature1" hangs only from the page's /Annots, or lies where no table lists it.
        {"signature-in-annots.pdf", "", "", 8, {"Signature2"}, {1, 8, 9, 10}},
        {"field-outside-xref.pdf", "", "", 8, {"Signature2"}, {1, 8, 9, 10}},
        // A key given twice is damage inside one object; the table is sound.
        {"duplicated-key.pdf", "", "", 7, {"Signature1"}, {1, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        std::string bytes = text_of(read_file(corpus(c.file)));
        if (!c.trailer_from.empty()) {
            bytes.replace(bytes.rfind(c.trailer_from), c.trailer_from.size(), c.trailer_to);
        }
        pdf::PdfDocument document = load(bytes);
        ASSERT_TRUE(pdf::add_signature_objects(document)) << c.file;

        const auto& added = *document.signature_objects();
        EXPECT_EQ(added.field, QPDFObjGen(c.field, 0)) << c.file;
        EXPECT_EQ(added.signature, QPDFObjGen(c.field + 1, 0)) << c.file;
        EXPECT_EQ(numbers(added.written), c.written) << c.file;
        EXPECT_EQ(added.size, c.written.back() + 1) << c.file;

        Handle form = document.qpdf().getRoot().getKey("/AcroForm");
        ASSERT_TRUE(form.isDictionary()) << c.file;
        EXPECT_EQ(field_names(form.getKey("/Fields")), c.fields) << c.file;
        EXPECT_EQ(form.getKey("/SigFlags").getIntValue(), 3) << c.file;
        auto fields = form.getKey("/Fields").getArrayAsVector();
        EXPECT_EQ(fields.back().getObjGen(), added.field) << c.file;
        EXPECT_EQ(fields.back().getKey("/V").getObjGen(), added.signature) << c.file;
    }
}

// A field name is seen however the file spells its /T key and its text: "/#54" is /T, and
// (Signatur\1451) is "Signature1", so that neither shows in the bytes as written.
TEST(AddSignatureObjects, SeesFieldNamesWrittenWithEscapes) {
    const std::string page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(<< /FT /Sig /#54 (Signatur\1451) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>)",
         "Signature2"},
        {R"(<< /FT /Sig /T (Signatur\1451) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>)",
         "Signature2"},
        {R"(<< /FT /Sig /Tx (Signatur\1451) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>)",
         "Signature1"},
    };
    for (const auto& [field, expected] : cases) {
        pdf::PdfDocument document =
            load(file_of({"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page, field}));
        ASSERT_TRUE(pdf::add_signature_objects(document)) << field;
        Handle form = document.qpdf().getRoot().getKey("/AcroForm");
        ASSERT_TRUE(form.isDictionary()) << field;
        EXPECT_EQ(field_names(form.getKey("/Fields")), std::vector<std::string>{expected}) << field;
    }
}

// A reference is a reference however its parts are separated: a comment or a vertical tab
// between them hides it from a plain look at the bytes, yet readers take it.
TEST(AddSignatureObjects, ANumberAReferenceHoldsIsNeverNew) {
    for (const std::string reference : {"9 0 R", "9 0 % the content\nR", "9\v0\vR", "9 %a\n0 R"}) {
        pdf::PdfDocument document = load(file_of(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + reference +
                 " >>"}));
        ASSERT_TRUE(pdf::add_signature_objects(document)) << reference;
        EXPECT_EQ(document.signature_objects()->field, QPDFObjGen(10, 0)) << reference;
    }
}

// qpdf reads "2 0 objx" as the word objx, not as object 2: only a rebuilt table finds it.
TEST(SignatureIntake, RefusesAHeaderWhoseKeywordRunsOn) {
    std::string bytes = file_of({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [] /Count 0 >>", "<< /Producer (x) >>"});
    bytes.replace(bytes.find("2 0 obj\n"), 8, "2 0 objx");
    const auto added = load_and_add(bytes);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              "Erro ao carregar PDF: The object id found did not match the requested object");
}

TEST(SignatureIntake, NewObjectsStayWithinTheNumbersReadersTake) {
    const std::string full =
        "O PDF não tem números de objeto livres para a assinatura: usa números até {} "
        "e os leitores aceitam até 8388607";
    struct Case {
        std::string file, from, to;
        int field; // 0: refused, with N in the text
        long long n;
    };
    const std::vector<Case> cases = {
        // Without an AcroForm three numbers are needed, with one two.
        {"minimal.pdf", "/Size 7", "/Size 8388605", 8388605, 0},
        {"minimal.pdf", "/Size 7", "/Size 8388606", 0, 8388605},
        {"form-fields.pdf", "/Size 10", "/Size 8388606", 8388606, 0},
        {"form-fields.pdf", "/Size 10", "/Size 8388607", 0, 8388606},
        // Near 2^31 no arithmetic may overflow: a /Size, references at and past the largest int,
        // and a reference that only the bytes hold (here inside a string).
        {"minimal.pdf", "/Size 7", "/Size 2147483645", 0, 2147483644},
        {"minimal.pdf", "/Info 6 0 R", "/Info 2147483647 0 R", 0, 2147483647},
        {"minimal.pdf", "/Info 6 0 R", "/Info 9999999999 0 R", 0, 9999999999},
        {"minimal.pdf", "(Documento de teste)", "(99999999999999 0 R)", 0, 99999999999999},
        {"minimal.pdf", "/Size 7", "/Size 9223372036854775807", 0, 9223372036854775806},
        // A /Size below one says nothing about the numbers in use.
        {"minimal.pdf", "/Size 7", "/Size -9223372036854775808", 7, 0},
    };
    for (const auto& c : cases) {
        std::string bytes = text_of(read_file(corpus(c.file)));
        bytes.replace(bytes.rfind(c.from), c.from.size(), c.to);
        if (c.field == 0) {
            const auto added = load_and_add(bytes);
            ASSERT_FALSE(added) << c.to;
            EXPECT_EQ(added.error(), format(full, c.n)) << c.to;
        } else {
            pdf::PdfDocument document = load(bytes);
            const auto added = pdf::add_signature_objects(document);
            ASSERT_TRUE(added) << c.to << ": " << added.error();
            EXPECT_EQ(document.signature_objects()->field.getObj(), c.field) << c.to;
            EXPECT_LE(document.signature_objects()->size, 8388608) << c.to;
        }
    }
}

// The seal's appearance takes one number more: a file that has room for an invisible
// signature may have none for a seal.
TEST(SignatureIntake, ASealNeedsOneNumberMore) {
    std::string bytes = text_of(read_file(corpus("minimal.pdf")));
    bytes.replace(bytes.rfind("/Size 7"), 7, "/Size 8388605");
    pdf::PdfDocument document = load(bytes);
    const auto placed = pdf::place_seal(document, {1, std::nullopt});
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "O PDF não tem números de objeto livres para a assinatura: usa "
                              "números até 8388604 e os leitores aceitam até 8388607");
    pdf::PdfDocument invisible = load(bytes);
    EXPECT_TRUE(pdf::add_signature_objects(invisible));
}

// The seal placed in `document` where `placement` puts it and added there: its widget, or the
// refusal.
std::expected<Handle, std::string> sealed(pdf::PdfDocument& document,
                                          const SealPlacement& placement) {
    auto placed = pdf::place_seal(document, placement);
    if (!placed) {
        return std::unexpected(placed.error());
    }
    const pdf::Seal seal{std::move(*placed), {"FULANO", "", {}, {}, std::nullopt}};
    const auto added =
        pdf::add_signature_objects(document, pdf::signature_format(std::nullopt), seal);
    if (!added) {
        return std::unexpected(added.error());
    }
    return document.qpdf().getObject(document.signature_objects()->field);
}

// The page a seal goes on is found in the file's own tree, which is never mended in memory: a
// mended tree holds new objects the update would not write, and the seal's /P could name one.
// A kid that is neither a page nor a node of pages is refused: readers disagree on whether it is
// a page, and the seal could land on one that another reader counts otherwise.
TEST(AddSignatureObjects, TheSealsPageIsFoundInATreeAsItStands) {
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>";
    const std::string damaged =
        "Aparência inválida: a árvore de páginas do PDF está danificada (uma página aparece duas "
        "vezes ou não é um objeto próprio); assine sem \"aparencia\".";
    const std::string not_a_page =
        "Aparência inválida: a árvore de páginas do PDF está danificada (um item de /Kids não é "
        "uma página nem um nó de páginas); assine sem \"aparencia\".";
    const std::string two_kids = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
    const struct {
        std::vector<std::string> objects;
        long long page;
        int lands_on;      // the object number of the seal's page, when it is placed
        std::string error; // otherwise
    } cases[] = {
        // Nested nodes: pages in the order the tree gives them, from either end.
        {{catalog, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 3 >>",
          "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 6 0 R] /Count 2 >>", page, page, page},
         2,
         6,
         ""},
        {{catalog, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 3 >>",
          "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 6 0 R] /Count 2 >>", page, page, page},
         -1,
         5,
         ""},
        // A page is a leaf, whatever else it holds.
        {{catalog, two_kids, "<< /Type /Page /Parent 2 0 R /Kids [4 0 R] /MediaBox [0 0 9 9] >>",
          page},
         -1,
         4,
         ""},
        {{catalog, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>", page}, 1, 0, damaged},
        {{catalog, "<< /Type /Pages /Kids [<< /Type /Page /MediaBox [0 0 300 300] >>] /Count 1 >>"},
         1,
         0,
         damaged},
        {{catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"},
         1,
         0,
         damaged},
        // Kids that are no page: without a /Type, of another type, a node without kids, no
        // dictionary at all; wherever they stand in the tree, also after the seal's page.
        {{catalog, two_kids, page, "<< /Parent 2 0 R /MediaBox [0 0 300 300] >>"},
         1,
         0,
         not_a_page},
        {{catalog, two_kids, "<< /Type /Annot /Parent 2 0 R /MediaBox [0 0 300 300] >>", page},
         -1,
         0,
         not_a_page},
        {{catalog, two_kids, page, "<< /Type /Pages /Parent 2 0 R /Count 0 >>"}, 1, 0, not_a_page},
        {{catalog, two_kids, page, "42"}, 1, 0, not_a_page},
        {{catalog, "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>", page}, 1, 0, not_a_page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        pdf::PdfDocument document = load(file_of(c.objects));
        auto field = sealed(document, {c.page, std::nullopt});
        if (!c.error.empty()) {
            ASSERT_FALSE(field);
            EXPECT_EQ(field.error(), c.error);
            continue;
        }
        ASSERT_TRUE(field) << field.error();
        EXPECT_EQ(field->getKey("/P").getObjGen(), QPDFObjGen(c.lands_on, 0));
    }
}

std::vector<double> numbers_of(Handle array) {
    std::vector<double> out;
    for (Handle item : array.aitems()) {
        out.push_back(item.getNumericValue());
    }
    return out;
}

// Readers show the crop box cut down to the media box: the seal's own rectangle lies 36 points
// inside that, and a rectangle asked for must lie wholly in it.
TEST(AddSignatureObjects, TheSealLiesInThePartOfThePageReadersShow) {
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    const auto tree = [&](const std::string& node_keys, const std::string& page_keys) {
        return file_of(
            {catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1" + node_keys + " >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]" + page_keys + " >>"});
    };
    const std::vector<double> whole_page{36, 36, 286, 96};
    const struct {
        std::string name, file;
        std::optional<std::array<double, 4>> asked;
        std::vector<double> rect; // the widget's, when it is placed
        std::string error;        // otherwise
    } cases[] = {
        {"no crop box", tree("", ""), std::nullopt, whole_page, ""},
        {"a crop box",
         tree("", " /CropBox [200 200 595 842]"),
         std::nullopt,
         {236, 236, 486, 296},
         ""},
        {"an inherited crop box",
         tree(" /CropBox [100 100 500 700]", ""),
         std::nullopt,
         {136, 136, 386, 196},
         ""},
        {"the page's own crop box before its parent's",
         tree(" /CropBox [100 100 500 700]", " /CropBox [300 400 595 842]"),
         std::nullopt,
         {329.5, 429.5, 565.5, 489.5},
         ""},
        {"a crop box past the media box is cut down to it",
         tree("", " /CropBox [-100 -100 300 300]"),
         std::nullopt,
         {30, 30, 270, 90},
         ""},
        // A crop box that shows nothing, or is no rectangle: readers show the media box.
        {"outside the media box", tree("", " /CropBox [700 700 900 900]"), std::nullopt, whole_page,
         ""},
        {"of no width", tree("", " /CropBox [100 100 100 500]"), std::nullopt, whole_page, ""},
        {"three numbers", tree("", " /CropBox [0 0 100]"), std::nullopt, whole_page, ""},
        {"no array", tree("", " /CropBox (A4)"), std::nullopt, whole_page, ""},
        {"asked inside",
         tree("", " /CropBox [200 200 595 842]"),
         std::array{200.0, 842.0, 595.0, 800.0},
         {200, 800, 595, 842},
         ""},
        {"asked outside",
         tree("", " /CropBox [200 200 595 842]"),
         std::array{36.0, 36.0, 286.0, 96.0},
         {},
         "Aparência inválida: o retângulo sai da área visível da página 1 (CropBox [200 200 595 "
         "842])."},
        {"asked across its edge",
         tree("", " /CropBox [-100 -100 300.5 300]"),
         std::array{250.0, 10.0, 301.0, 60.0},
         {},
         "Aparência inválida: o retângulo sai da área visível da página 1 (CropBox [0 0 300.5 "
         "300])."},
        {"asked outside a crop box that shows nothing",
         tree("", " /CropBox [700 700 900 900]"),
         std::array{0.0, 0.0, 600.0, 100.0},
         {},
         "Aparência inválida: o retângulo sai da página 1 (MediaBox [0 0 595 842])."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pdf::PdfDocument document = load(c.file);
        auto field = sealed(document, {1, c.asked});
        if (!c.error.empty()) {
            ASSERT_FALSE(field);
            EXPECT_EQ(field.error(), c.error);
            continue;
        }
        ASSERT_TRUE(field) << field.error();
        EXPECT_EQ(numbers_of(field->getKey("/Rect")), c.rect);
    }
}

// A file that says it is PDF/A in its metadata is refused a seal, however the metadata says it;
// metadata that cannot be read counts as saying it.
TEST(AddSignatureObjects, ASealIsRefusedWhenTheMetadataSaysPdfAOrCannotBeRead) {
    const std::string pdf_a =
        "Este PDF é PDF/A e a aparência visível da assinatura o tiraria do padrão (a fonte do selo "
        "não é embutida): assine sem \"aparencia\" para mantê-lo PDF/A.";
    const auto unreadable = [](const std::string& why) {
        return "Os metadados XMP deste PDF não puderam ser lidos (" + why +
               ") e podem dizer que ele é PDF/A: a aparência visível da assinatura o tiraria do "
               "padrão (a fonte do selo não é embutida); assine sem \"aparencia\".";
    };
    const auto stream = [](const std::string& keys, const std::string& data) {
        return "<< /Type /Metadata /Subtype /XML" + keys + " /Length " +
               std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    const std::string other_prefix =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
        "xmlns:id=\"http://www.aiim.org/pdfa/ns/id/\" id:part=\"2\"/></rdf:RDF></x:xmpmeta>";
    std::string utf16 = "\xFF\xFE";
    for (const char c : other_prefix) {
        utf16 += c;
        utf16 += '\0';
    }
    const struct {
        std::string name, metadata;
        std::string error; // empty: the seal is placed
    } cases[] = {
        {"another prefix", stream("", other_prefix), pdf_a},
        {"UTF-16", stream("", utf16), pdf_a},
        {"malformed", stream("", "<x:xmpmeta>"),
         unreadable("XML malformado: prefixo x não declarado (caractere 12)")},
        {"a filter that cannot be undone", stream(" /Filter /FlateDecode", "not deflated"),
         unreadable("o fluxo /Metadata não pôde ser decodificado")},
        {"no claim", stream("", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"), ""},
        {"no stream", "<< /Type /Metadata >>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pdf::PdfDocument document =
            load(file_of({"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>", c.metadata}));
        const auto field = sealed(document, {1, std::nullopt});
        EXPECT_EQ(field ? "" : field.error(), c.error);
        // Without a seal it signs.
        pdf::PdfDocument invisible =
            load(file_of({"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R >>", c.metadata}));
        EXPECT_TRUE(pdf::add_signature_objects(invisible));
    }
}

// One array can be both the page's /Annots and the form's /Fields: the widget is listed in it
// once, or readers would draw the seal twice and count two fields of one name.
TEST(AddSignatureObjects, ASealListedInAnArrayThatIsBothAnnotsAndFieldsStandsThereOnce) {
    const std::string widget =
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Nome) /Rect [20 700 200 720] /P 3 0 R >>";
    pdf::PdfDocument document =
        load(file_of({"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields 4 0 R >> >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 4 0 R >>",
                      "[5 0 R]", widget}));
    auto field = sealed(document, {1, std::nullopt});
    ASSERT_TRUE(field) << field.error();
    Handle shared = document.qpdf().getObject(4, 0);
    ASSERT_EQ(shared.getArrayNItems(), 2);
    EXPECT_EQ(shared.getArrayItem(0).getObjGen(), QPDFObjGen(5, 0));
    EXPECT_EQ(shared.getArrayItem(1).getObjGen(), field->getObjGen());
    EXPECT_EQ(numbers(document.signature_objects()->written), (std::vector<int>{1, 4, 6, 7, 8}));
}

// A place is a handle into the document it was made in, which keeps it when the document moves;
// another document, even of the same bytes, refuses it before it gains anything.
TEST(AddSignatureObjects, ASealIsAddedOnlyToTheDocumentItWasPlacedIn) {
    const std::string bytes = text_of(read_file(corpus("minimal.pdf")));
    pdf::PdfDocument placed_in = load(bytes);
    pdf::PdfDocument other = load(bytes);
    auto placed = pdf::place_seal(placed_in, {1, std::nullopt});
    ASSERT_TRUE(placed) << placed.error();
    const pdf::Seal seal{std::move(*placed), {"FULANO", "", {}, {}, std::nullopt}};

    const auto refused =
        pdf::add_signature_objects(other, pdf::signature_format(std::nullopt), seal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Erro interno: o selo foi posicionado em outro documento PDF");
    EXPECT_FALSE(other.signature_objects());
    EXPECT_TRUE(other.qpdf().getObject(7, 0).isNull()); // no field where it would go

    pdf::PdfDocument moved = std::move(placed_in);
    const auto added = pdf::add_signature_objects(moved, pdf::signature_format(std::nullopt), seal);
    ASSERT_TRUE(added) << added.error();
    Handle field = moved.qpdf().getObject(moved.signature_objects()->field);
    EXPECT_EQ(field.getKey("/P").getObjGen(), moved.qpdf().getAllPages().front().getObjGen());
}

TEST(SignatureIntake, RefusesATableOnlyARebuildCouldRead) {
    for (const char* name : {"damaged-xref.pdf", "xref-entry-at-zero.pdf"}) {
        const auto added = load_and_add(text_of(read_file(corpus(name))));
        ASSERT_FALSE(added) << name;
        EXPECT_EQ(added.error(),
                  "Erro ao carregar PDF: The object id found did not match the requested object")
            << name;
    }
}

TEST(AddSignatureObjects, FieldAndSignatureDictionaryCarryTheFixedEntries) {
    pdf::PdfDocument document = load_corpus("minimal.pdf");
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(pdf::add_signature_objects(document));
    const auto& added = *document.signature_objects();

    Handle field = document.qpdf().getObject(added.field);
    EXPECT_EQ(
        field.unparseResolved(),
        "<< /FT /Sig /Rect [ 0 0 0 0 ] /Subtype /Widget /T (Signature1) /Type /Annot /V 8 0 R >>");

    Handle sig = document.qpdf().getObject(added.signature);
    EXPECT_EQ(sig.getKey("/Type").getName(), "/Sig");
    EXPECT_EQ(sig.getKey("/Filter").getName(), "/Adobe.PPKLite");
    EXPECT_EQ(sig.getKey("/SubFilter").getName(), "/adbe.pkcs7.detached");
    EXPECT_EQ(sig.getKey("/Name").getStringValue(), "Assinatura Digital");
    EXPECT_EQ(sig.getKey("/Reason").getStringValue(), "Documento assinado digitalmente");
    EXPECT_EQ(sig.getKey("/Location").getStringValue(), "Brasil");
    EXPECT_EQ(sig.getKey("/Contents").getStringValue(), std::string(8192, '\0'));
    EXPECT_FALSE(sig.hasKey("/Cert"));
    EXPECT_FALSE(sig.hasKey("/Reference"));
    const std::string m = sig.getKey("/M").getStringValue();
    EXPECT_TRUE(m == pdf::pdf_date(before) || m == pdf::pdf_date(before + std::chrono::seconds(1)))
        << m;
}

TEST(SignatureIntake, RefusesATrailerOrCatalogItCannotUse) {
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"/Root 1 0 R", "/Rooo 1 0 R"}, "Trailer não possui chave Root"},
        {{"/Root 1 0 R", "/Root << >>"}, "Root não é uma referência"},
        {{"/Root 1 0 R", "/Root 4 0 R"}, "Catálogo não é um dicionário"}, // a stream
        {{"/Root 1 0 R", "/Root 30 0 R"},
         "Erro ao obter objeto catálogo: A required object was not found"},
        {{"/Root 1 0 R", "/Root 1 5 R"},
         "Erro ao obter objeto catálogo: A required object was not found"},
        // Object 1's xref entry points at object 2.
        {{"0000000015 00000 n", "0000000064 00000 n"},
         "Erro ao obter objeto catálogo: The object id found did not match the requested object"},
        // A key given twice: damage inside the catalog, whichever step reads it first.
        {{"/Type /Catalog /Pages 2 0 R", "/Pages 2 0 R   /Pages 2 0 R"},
         "Erro ao obter objeto catálogo: Invalid object at byte 25"},
    };
    const std::string minimal = text_of(read_file(corpus("minimal.pdf")));
    for (const auto& [edit, error] : cases) {
        std::string bytes = minimal;
        const auto at = bytes.rfind(edit.first);
        ASSERT_NE(at, std::string::npos) << edit.first;
        bytes.replace(at, edit.first.size(), edit.second);
        const auto added = load_and_add(bytes);
        ASSERT_FALSE(added) << edit.second;
        EXPECT_EQ(added.error(), error) << edit.second;
    }
}

TEST(PdfDate, IsUtcWithTheDatePrefixAndFixedOffset) {
    using namespace std::chrono;
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {sys_days{2025y / March / 14} + 9h + 30min + 5s, "D:20250314093005+00'00'"},
        {sys_days{2000y / January / 1}, "D:20000101000000+00'00'"},
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms, "D:19991231235959+00'00'"},
    };
    for (const auto& [when, text] : cases) {
        EXPECT_EQ(pdf::pdf_date(when), text);
    }
}

} // namespace
} // namespace chancela::test
