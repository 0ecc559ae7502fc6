#include "assinatura/pdf/signature_objects.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "assinatura/pdf/qpdf_seam.hpp"
#include "assinatura/pdf/xmp.hpp"
#include "comum/text.hpp"
#include "plataforma/sistema/clock.hpp"

namespace chancela::pdf {
namespace {

using Handle = QPDFObjectHandle;

// Whether `handle` resolves to an object of that kind; an object that cannot be read is none.
bool readable_dictionary(Handle handle) {
    return with_qpdf([&] { return handle.isDictionary(); }).value_or(false);
}
bool readable_array(Handle handle) {
    return with_qpdf([&] { return handle.isArray(); }).value_or(false);
}

// Readers hold object numbers in 23 bits: new objects stay within this one.
constexpr long long highest_number_readers_take = 8'388'607;

// "Signature1", or the first "SignatureN" the file does not hold: two fields of one name would
// be one field to a reader, hiding an earlier signature.
std::string free_field_name(const std::set<std::string>& taken) {
    for (int n = 1;; ++n) {
        std::string name = format("Signature{}", n);
        if (!taken.contains(name)) {
            return name;
        }
    }
}

Handle name(std::string_view text) {
    return Handle::newName(std::string(text));
}
Handle text(std::string_view value) {
    return Handle::newString(std::string(value));
}

Handle signature_field(std::string_view field_name, const Handle& signature) {
    Handle field = Handle::newDictionary();
    field.replaceKey("/Type", name("/Annot"));
    field.replaceKey("/Subtype", name("/Widget"));
    field.replaceKey("/FT", name("/Sig"));
    field.replaceKey("/T", text(field_name));
    field.replaceKey("/V", signature);
    field.replaceKey("/Rect", Handle::newArray(std::vector<Handle>(4, Handle::newInteger(0))));
    return field;
}

Handle signature_dictionary(std::chrono::system_clock::time_point when,
                            const SignatureFormat& form) {
    Handle sig = Handle::newDictionary();
    sig.replaceKey("/Type", name("/Sig"));
    sig.replaceKey("/Filter", name("/Adobe.PPKLite"));
    sig.replaceKey("/SubFilter", name(form.sub_filter));
    sig.replaceKey("/M", text(pdf_date(when)));
    sig.replaceKey("/Name", text("Assinatura Digital"));
    if (form.reason) {
        sig.replaceKey("/Reason", text("Documento assinado digitalmente"));
    }
    sig.replaceKey("/Location", text("Brasil"));
    // As many zero bytes as the placeholder has room for; the writer writes them as digits.
    sig.replaceKey("/Contents", text(std::string(form.contents_bytes, '\0')));
    // Filled in by the writer once the file's layout is known.
    sig.replaceKey("/ByteRange", Handle::newArray(std::vector<Handle>(4, Handle::newInteger(0))));
    return sig;
}

// Lists `field` in the AcroForm dictionary `form` (held directly or as an object) after the
// fields it lists, and sets SigFlags 3. Records the Fields array when it is an object of its own.
// A Fields array that already ends with the field (it is also the /Annots array of the seal's
// page, which got it first) keeps it once.
void list_field(Handle form, const Handle& field, std::vector<QPDFObjGen>& written) {
    Handle fields = form.getKey("/Fields");
    if (readable_array(fields)) {
        const int count = fields.getArrayNItems();
        if (count == 0 || fields.getArrayItem(count - 1).getObjGen() != field.getObjGen()) {
            fields.appendItem(field);
        }
        if (fields.isIndirect()) {
            written.push_back(fields.getObjGen());
        }
    } else {
        form.replaceKey("/Fields", Handle::newArray(std::vector<Handle>{field}));
    }
    form.replaceKey("/SigFlags", Handle::newInteger(3));
}

// The AcroForm dictionary the catalog reaches, if any.
std::optional<Handle> acro_form(const PdfDocument& document) {
    Handle catalog = document.catalog();
    Handle form = catalog.getKey("/AcroForm");
    return readable_dictionary(form) ? std::optional(form) : std::nullopt;
}

// A number with up to two decimals, as the update writes the seal's coordinates.
Handle real(double value) {
    return Handle::newReal(value, 2, true);
}

// ---- the visible seal ----------------------------------------------------------------------

// Where the seal goes: its page, the rectangle in the page's coordinates and the page's turn.
struct SealSpot {
    Handle page;
    std::array<double, 4> rect; // x1 < x2, y1 < y2
    int rotate = 0;
};

constexpr std::string_view pdf_a_refused =
    "Este PDF é PDF/A e a aparência visível da assinatura o tiraria do padrão (a fonte do selo não "
    "é embutida): assine sem \"aparencia\" para mantê-lo PDF/A.";

constexpr std::string_view unreadable_metadata =
    "Os metadados XMP deste PDF não puderam ser lidos ({}) e podem dizer que ele é PDF/A: a "
    "aparência visível da assinatura o tiraria do padrão (a fonte do selo não é embutida); assine "
    "sem \"aparencia\".";

constexpr std::string_view damaged_page_tree =
    "Aparência inválida: a árvore de páginas do PDF está danificada (uma página aparece duas "
    "vezes ou não é um objeto próprio); assine sem \"aparencia\".";

// Why the seal is refused for the file's metadata: it says the file is PDF/A, or it cannot be
// read (and so may say so: a reader that reads it would find a PDF/A file that the seal's font
// takes out of the standard). Nothing when no metadata stream claims PDF/A.
std::optional<std::string> pdf_a_refusal(Handle catalog) {
    const auto data = with_qpdf([&]() -> std::optional<std::string> {
        Handle metadata = catalog.getKey("/Metadata");
        if (!metadata.isStream()) {
            return std::nullopt;
        }
        const std::shared_ptr<Buffer> decoded = metadata.getStreamData(qpdf_dl_specialized);
        return std::string(reinterpret_cast<const char*>(decoded->getBuffer()), decoded->getSize());
    });
    if (!data) {
        return format(unreadable_metadata, "o fluxo /Metadata não pôde ser decodificado");
    }
    if (!*data) {
        return std::nullopt;
    }
    const auto claim = xmp_claims_pdf_a(**data);
    if (!claim) {
        return format(unreadable_metadata, claim.error());
    }
    return *claim ? std::optional(std::string(pdf_a_refused)) : std::nullopt;
}

// A rectangle's corners as lower left and upper right, whichever two opposite corners it names.
std::array<double, 4> ordered(const std::array<double, 4>& r) {
    return {std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

// The four numbers of a rectangle array, ordered; nothing when it is not one.
std::optional<std::array<double, 4>> numbers_of(Handle array) {
    std::array<double, 4> out{};
    if (!readable_array(array) || array.getArrayNItems() != 4) {
        return std::nullopt;
    }
    for (int i = 0; i < 4; ++i) {
        Handle item = array.getArrayItem(i);
        if (!item.isNumber()) {
            return std::nullopt;
        }
        out[static_cast<std::size_t>(i)] = item.getNumericValue();
    }
    return ordered(out);
}

// The part of the page readers show: its crop box (inherited like the media box; the media box
// when there is none) cut down to the media box. A crop box that is no rectangle of some size, or
// that lies wholly outside the media box, leaves the media box, as readers take it.
// PDF 32000-1:2008, 7.7.3.3 (Table 30: /CropBox, inheritable, default the media box) and
// 14.11.2.1 (boxes beyond the media box are reduced to their intersection with it).
std::array<double, 4> visible_box(const std::array<double, 4>& media, const Handle& crop_box) {
    const auto crop = numbers_of(crop_box);
    if (!crop) {
        return media;
    }
    const std::array<double, 4> cut{std::max(media[0], (*crop)[0]), std::max(media[1], (*crop)[1]),
                                    std::min(media[2], (*crop)[2]), std::min(media[3], (*crop)[3])};
    if (cut[2] <= cut[0] || cut[3] <= cut[1]) {
        return media;
    }
    return cut;
}

// The seal's own rectangle, 36 points from the left and bottom edges of the page as it is shown
// (its visible box), 250 by 60 points or less on a small page, in the page's coordinates.
std::array<double, 4> default_rect(const std::array<double, 4>& box, int rotate) {
    const double width = box[2] - box[0];
    const double height = box[3] - box[1];
    const bool turned = rotate == 90 || rotate == 270;
    const double shown_width = turned ? height : width;
    const double shown_height = turned ? width : height;
    const double margin = std::min(36.0, std::min(shown_width, shown_height) / 10);
    const double u1 = margin;
    const double v1 = margin;
    const double u2 = std::min(margin + 250, shown_width - margin);
    const double v2 = std::min(margin + 60, shown_height - margin);
    // A point of the shown page in the page's coordinates.
    const auto at = [&](double u, double v) -> std::pair<double, double> {
        switch (rotate) {
        case 90:
            return {box[0] + width - v, box[1] + u};
        case 180:
            return {box[0] + width - u, box[1] + height - v};
        case 270:
            return {box[0] + v, box[1] + height - u};
        default:
            return {box[0] + u, box[1] + v};
        }
    };
    const auto [ax, ay] = at(u1, v1);
    const auto [bx, by] = at(u2, v2);
    return ordered({ax, ay, bx, by});
}

constexpr std::string_view kid_not_a_page =
    "Aparência inválida: a árvore de páginas do PDF está danificada (um item de /Kids não é uma "
    "página nem um nó de páginas); assine sem \"aparencia\".";

// The pages in order, walked from the catalog's /Pages without changing anything: qpdf's own
// walk mends a damaged tree in memory, with new objects this update would never write. Refused
// when the tree is not a plain one: a node or page held directly in a /Kids array, or one
// reached twice (damaged_page_tree), or a kid that is neither a /Type /Page nor a /Type /Pages
// node with its /Kids (kid_not_a_page), which one reader skips and another takes for a page.
std::expected<std::vector<Handle>, std::string_view> pages_of(Handle catalog) {
    std::vector<Handle> pages;
    std::set<QPDFObjGen> seen;
    struct Waiting {
        Handle node;
        bool kid = false; // listed in a /Kids array, not the catalog's /Pages
    };
    std::vector<Waiting> waiting{{catalog.getKey("/Pages")}};
    while (!waiting.empty()) {
        auto [node, kid] = waiting.back();
        waiting.pop_back();
        if (!node.isIndirect() || !seen.insert(node.getObjGen()).second) {
            return std::unexpected(damaged_page_tree);
        }
        if (!node.isDictionary()) {
            return std::unexpected(kid ? kid_not_a_page : damaged_page_tree);
        }
        Handle type = node.getKey("/Type");
        Handle kids = node.getKey("/Kids");
        if (kid && !type.isNameAndEquals("/Page") &&
            !(type.isNameAndEquals("/Pages") && kids.isArray())) {
            return std::unexpected(kid_not_a_page);
        }
        // A page is a leaf whatever it holds; the root is a node when it has kids.
        if (!kids.isArray() || (kid && type.isNameAndEquals("/Page"))) {
            pages.push_back(node);
            continue;
        }
        // Last kid first on the stack, so that the first comes out first.
        for (int i = kids.getArrayNItems(); i-- > 0;) {
            waiting.push_back({kids.getArrayItem(i), true});
        }
    }
    return pages;
}

// Where `placement` puts the seal in the document, or why it cannot go there: a PDF/A file, no
// object number free for it, a page the file does not have, a rectangle out of the page.
std::expected<SealSpot, std::string> seal_spot(PdfDocument& document,
                                               const SealPlacement& placement) {
    if (auto refused = pdf_a_refusal(document.catalog())) {
        return std::unexpected(std::move(*refused));
    }
    if (auto room = room_for_signature(document, document.survey(), true); !room) {
        return std::unexpected(std::move(room.error()));
    }
    const auto walked = pages_of(document.catalog());
    if (!walked) {
        return std::unexpected(std::string(walked.error()));
    }
    const std::vector<Handle>& pages = *walked;
    const auto count = static_cast<long long>(pages.size());
    const long long index = placement.page > 0 ? placement.page - 1 : count + placement.page;
    if (placement.page == 0 || index < 0 || index >= count) {
        return std::unexpected(format("Aparência inválida: a página {} não existe (o PDF tem {} "
                                      "{}).",
                                      placement.page, count, count == 1 ? "página" : "páginas"));
    }
    SealSpot spot;
    spot.page = pages[static_cast<std::size_t>(index)];
    QPDFPageObjectHelper helper(spot.page);
    const auto media = numbers_of(helper.getMediaBox());
    if (!media || (*media)[2] <= (*media)[0] || (*media)[3] <= (*media)[1]) {
        return std::unexpected(format("Aparência inválida: a página {} não tem uma MediaBox "
                                      "legível.",
                                      placement.page));
    }
    Handle rotate = helper.getAttribute("/Rotate", false);
    spot.rotate =
        rotate.isInteger() ? static_cast<int>(((rotate.getIntValue() % 360) + 360) % 360) : 0;
    if (spot.rotate % 90 != 0) {
        spot.rotate = 0;
    }
    const std::array<double, 4> shown = visible_box(*media, helper.getAttribute("/CropBox", false));
    if (!placement.rectangle) {
        spot.rect = default_rect(shown, spot.rotate);
        return spot;
    }
    spot.rect = ordered(*placement.rectangle);
    if (spot.rect[2] - spot.rect[0] < 1 || spot.rect[3] - spot.rect[1] < 1) {
        return std::unexpected(std::string(
            "Aparência inválida: o retângulo tem largura ou altura menor que 1 ponto."));
    }
    const auto& v = shown;
    if (spot.rect[0] < v[0] || spot.rect[1] < v[1] || spot.rect[2] > v[2] || spot.rect[3] > v[3]) {
        const std::string box = format("[{} {} {} {}]", real(v[0]).unparse(), real(v[1]).unparse(),
                                       real(v[2]).unparse(), real(v[3]).unparse());
        return std::unexpected(
            shown == *media
                ? format("Aparência inválida: o retângulo sai da página {} (MediaBox {}).",
                         placement.page, box)
                : format("Aparência inválida: o retângulo sai da área visível da página {} "
                         "(CropBox {}).",
                         placement.page, box));
    }
    return spot;
}

// The appearance stream: a form whose box is the seal as shown, turned to stand upright.
Handle appearance(QPDF& pdf, const SealSpot& spot, const std::vector<std::string>& lines) {
    const bool turned = spot.rotate == 90 || spot.rotate == 270;
    const double width = spot.rect[2] - spot.rect[0];
    const double height = spot.rect[3] - spot.rect[1];
    const double box_width = turned ? height : width;
    const double box_height = turned ? width : height;
    Handle stream = Handle::newStream(&pdf, seal_content(lines, box_width, box_height));
    Handle dict = stream.getDict();
    dict.replaceKey("/Type", name("/XObject"));
    dict.replaceKey("/Subtype", name("/Form"));
    dict.replaceKey(
        "/BBox", Handle::newArray(std::vector<Handle>{Handle::newInteger(0), Handle::newInteger(0),
                                                      real(box_width), real(box_height)}));
    std::vector<Handle> matrix;
    for (const int value : upright_matrix(spot.rotate)) {
        matrix.push_back(Handle::newInteger(value));
    }
    dict.replaceKey("/Matrix", Handle::newArray(matrix));
    Handle font = Handle::newDictionary();
    font.replaceKey("/Type", name("/Font"));
    font.replaceKey("/Subtype", name("/Type1"));
    font.replaceKey("/BaseFont", name("/Helvetica"));
    font.replaceKey("/Encoding", name("/WinAnsiEncoding"));
    Handle fonts = Handle::newDictionary();
    fonts.replaceKey("/Helv", font);
    Handle resources = Handle::newDictionary();
    resources.replaceKey("/Font", fonts);
    dict.replaceKey("/Resources", resources);
    return stream;
}

// Makes `field` the seal's widget on its page, with the appearance `drawn`, and lists it in the
// page's /Annots. Records what must be written again.
void place_widget(Handle field, const SealSpot& spot, const Handle& drawn,
                  std::vector<QPDFObjGen>& written) {
    field.replaceKey("/Rect",
                     Handle::newArray(std::vector<Handle>{real(spot.rect[0]), real(spot.rect[1]),
                                                          real(spot.rect[2]), real(spot.rect[3])}));
    field.replaceKey("/P", spot.page);
    field.replaceKey("/F", Handle::newInteger(4 | 128)); // Print, Locked
    Handle ap = Handle::newDictionary();
    ap.replaceKey("/N", drawn);
    field.replaceKey("/AP", ap);

    Handle page = spot.page;
    Handle annots = page.getKey("/Annots");
    if (readable_array(annots)) {
        annots.appendItem(field);
        written.push_back(annots.isIndirect() ? annots.getObjGen() : page.getObjGen());
    } else {
        page.replaceKey("/Annots", Handle::newArray(std::vector<Handle>{field}));
        written.push_back(page.getObjGen());
    }
}

std::expected<void, std::string> add_objects(PdfDocument& document,
                                             const SignatureFormat& signature_form,
                                             const std::optional<Seal>& seal) {
    QPDF& pdf = document.qpdf();
    Handle root = document.catalog();
    const FileSurvey& survey = document.survey();
    const std::optional<Handle> found_form = acro_form(document);
    const bool form_found = found_form.has_value();
    Handle form = form_found ? *found_form : Handle::newNull();
    const long long n = survey.highest_number; // room_for_signature checked the numbers after it

    std::optional<SealSpot> spot;
    if (seal) {
        auto found = seal_spot(document, seal->placement);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        spot = std::move(*found);
    }

    SignatureObjects added;
    added.field = QPDFObjGen(static_cast<int>(n + 1), 0);
    added.signature = QPDFObjGen(static_cast<int>(n + 2), 0);
    added.written = {added.field, added.signature};
    const long long after_form = n + (form_found ? 3 : 4);
    added.size = static_cast<int>(after_form + (spot ? 1 : 0));

    // Each object is in the document before anything refers to it (qpdf drops a dictionary
    // entry whose reference leads nowhere).
    const auto when = std::chrono::system_clock::now();
    const std::string field_name = free_field_name(survey.names);
    pdf.replaceObject(added.signature, signature_dictionary(when, signature_form));
    pdf.replaceObject(added.field, signature_field(field_name, pdf.getObject(added.signature)));
    Handle field = pdf.getObject(added.field);
    if (spot) {
        SealText text = seal->text;
        text.when = when;
        text.utc_offset = sistema::local_utc_offset(when);
        // qpdf numbers a new stream itself: it takes its number by a swap with a stand-in.
        const QPDFObjGen drawn(static_cast<int>(after_form), 0);
        pdf.replaceObject(drawn, Handle::newNull());
        pdf.swapObjects(appearance(pdf, *spot, seal_lines(text)).getObjGen(), drawn);
        added.written.push_back(drawn);
        place_widget(field, *spot, pdf.getObject(drawn), added.written);
    }

    if (form_found) {
        // An AcroForm object of its own, or a dictionary held in the catalog itself.
        added.written.push_back(form.isIndirect() ? form.getObjGen() : root.getObjGen());
        list_field(form, field, added.written);
    } else {
        // Missing, or a reference to nothing readable (a null object): the catalog gets a new
        // AcroForm, so that readers find the signature.
        const QPDFObjGen form_id(static_cast<int>(n + 3), 0);
        Handle new_form = Handle::newDictionary();
        new_form.replaceKey("/Fields", Handle::newArray(std::vector<Handle>{field}));
        new_form.replaceKey("/SigFlags", Handle::newInteger(3));
        pdf.replaceObject(form_id, new_form);
        root.replaceKey("/AcroForm", pdf.getObject(form_id));
        added.written.push_back(form_id);
        added.written.push_back(root.getObjGen());
    }

    std::sort(added.written.begin(), added.written.end());
    added.written.erase(std::unique(added.written.begin(), added.written.end()),
                        added.written.end());
    document.set_signature_objects(std::move(added));
    return {};
}

// `work`'s outcome; a fault below the catalog while it runs (an object that reads badly while it
// is changed) is a fault of what the catalog reaches.
std::expected<void, std::string>
below_catalog(const std::function<std::expected<void, std::string>()>& work) {
    std::expected<void, std::string> outcome;
    if (const auto ran = with_qpdf([&] { outcome = work(); }); !ran) {
        return std::unexpected(format("Erro ao obter objeto catálogo: {}", ran.error()));
    }
    return outcome;
}

} // namespace

std::string pdf_date(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "D:%04d%02u%02u%02d%02d%02d+00'00'", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

std::expected<void, std::string> room_for_signature(const PdfDocument& document,
                                                    const FileSurvey& survey, bool seal) {
    // The field, the signature, a new AcroForm, the seal's appearance, and a cross-reference
    // stream numbered last.
    const int numbers = (acro_form(document) ? 2 : 3) + (seal ? 1 : 0) +
                        (document.last_xref_kind() == XrefKind::stream ? 1 : 0);
    if (survey.highest_number > highest_number_readers_take - numbers) {
        return std::unexpected(format("O PDF não tem números de objeto livres para a assinatura: "
                                      "usa números até {} e os leitores aceitam até {}",
                                      survey.highest_number, highest_number_readers_take));
    }
    return {};
}

std::expected<void, std::string> check_seal(PdfDocument& document, const SealPlacement& placement) {
    return below_catalog([&]() -> std::expected<void, std::string> {
        auto spot = seal_spot(document, placement);
        if (!spot) {
            return std::unexpected(std::move(spot.error()));
        }
        return {};
    });
}

std::expected<void, std::string> add_signature_objects(PdfDocument& document,
                                                       const SignatureFormat& form,
                                                       const std::optional<Seal>& seal) {
    return below_catalog([&] { return add_objects(document, form, seal); });
}

} // namespace chancela::pdf
