#include "app/images.h"

#include <cstddef>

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
const char* const* FindXpm(const BuiltInImage (&table)[N], const wxString& name) {
    for (const BuiltInImage& image : table) {
        if (name == image.name) return image.xpm;
    }
    return nullptr;
}

}  // namespace

wxBitmap LoadBitmapByName(const wxString& name) {
    if (const char* const* xpm = FindXpm(kBitmaps, name)) return wxBitmap(xpm);
    return wxNullBitmap;
}

wxIcon LoadIconByName(const wxString& name) {
    if (const char* const* xpm = FindXpm(kIcons, name)) return wxIcon(xpm);
    return wxNullIcon;
}
