#include "app/images.h"

#include <cstddef>
#include <iterator>

#include <wx/module.h>
#include <wx/thread.h>

// Drawn by tools/make-images.py; each file defines <name>_xpm.
#include "../../resources/images/bmp_add.xpm"
#include "../../resources/images/bmp_borrar.xpm"
#include "../../resources/images/bmp_buscar.xpm"
#include "../../resources/images/bmp_cancel.xpm"
#include "../../resources/images/bmp_logo.xpm"
#include "../../resources/images/bmp_ok.xpm"
#include "../../resources/images/bmp_open.xpm"
#include "../../resources/images/bmp_plus.xpm"
#include "../../resources/images/bmp_save.xpm"
#include "../../resources/images/icon_main.xpm"
#include "../../resources/images/icon_notactive.xpm"
#include "../../resources/images/icon_tbconn.xpm"
#include "../../resources/images/icon_tbnoconn.xpm"

namespace {

struct BuiltInImage {
    const char* name;
    const char* const* xpm;
};

// Bitmaps and icons are separate tables: a name is found only by its own kind.
const BuiltInImage kBitmaps[] = {
    {"bmp_save", bmp_save_xpm},
    {"bmp_add", bmp_add_xpm},
    {"bmp_borrar", bmp_borrar_xpm},
    {"bmp_buscar", bmp_buscar_xpm},
    {"bmp_plus", bmp_plus_xpm},
    {"bmp_ok", bmp_ok_xpm},
    {"bmp_cancel", bmp_cancel_xpm},
    {"bmp_open", bmp_open_xpm},
    {"bmp_logo", bmp_logo_xpm},
};

const BuiltInImage kIcons[] = {
    {"icon_main", icon_main_xpm},
    {"icon_notactive", icon_notactive_xpm},
    {"icon_tbconn", icon_tbconn_xpm},
    {"icon_tbnoconn", icon_tbnoconn_xpm},
};

template <std::size_t N>
std::size_t IndexOf(const BuiltInImage (&table)[N], const wxString& name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == table[i].name) return i;
    }
    return N;
}

// Each picture is decoded once, on first use, and shared from then on: the
// monitor sets the tray icon on every pass, and the main window asks for the
// same bitmaps again. wxBitmap and wxIcon share their pixels by reference
// count (copy on write), which is not thread-safe, so only the GUI thread
// uses the decoded copies; the module lets them go before the toolkit ends.
wxBitmap decodedBitmaps[std::size(kBitmaps)];
wxIcon decodedIcons[std::size(kIcons)];

class DecodedImagesModule : public wxModule {
public:
    bool OnInit() override { return true; }
    void OnExit() override {
        for (wxBitmap& bitmap : decodedBitmaps) bitmap = wxNullBitmap;
        for (wxIcon& icon : decodedIcons) icon = wxNullIcon;
    }

private:
    wxDECLARE_DYNAMIC_CLASS(DecodedImagesModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(DecodedImagesModule, wxModule);

}  // namespace

wxBitmap LoadBitmapByName(const wxString& name) {
    const std::size_t i = IndexOf(kBitmaps, name);
    if (i == std::size(kBitmaps)) return wxNullBitmap;
    if (!wxIsMainThread()) return wxBitmap(kBitmaps[i].xpm);
    if (!decodedBitmaps[i].IsOk()) decodedBitmaps[i] = wxBitmap(kBitmaps[i].xpm);
    return decodedBitmaps[i];
}

wxIcon LoadIconByName(const wxString& name) {
    const std::size_t i = IndexOf(kIcons, name);
    if (i == std::size(kIcons)) return wxNullIcon;
    if (!wxIsMainThread()) return wxIcon(kIcons[i].xpm);
    if (!decodedIcons[i].IsOk()) decodedIcons[i] = wxIcon(kIcons[i].xpm);
    return decodedIcons[i];
}
