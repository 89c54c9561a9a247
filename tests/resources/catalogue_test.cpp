// The compiled Spanish catalogue "intl" as the program loads it: key texts of
// every part of the program are found by their exact English text, odd
// spellings, blanks and line breaks included, and translate to their Spanish.
#include <gtest/gtest.h>
#include <wx/translation.h>

#include <memory>

namespace {

// One catalogue entry: the exact English key and the Spanish text it must translate to.
struct Translation {
    const char* english;
    const char* spanish;  // UTF-8
};

// The English keys keep their misspellings, doubled marks, leading or trailing blanks and line
// breaks, because lookup matches them byte for byte.
const Translation kKeyTexts[] = {
    {"Tavrel IPSec Tool Error", "Error de Tavrel IPSec Tool"},
    {"You need to restart Tavrel IPSec Tool", "Debe reiniciar Tavrel IPSec Tool"},
    {"Inactive", "Inactiva"},
    {"Active [ Connecting... ]", "Activa [ Conectando... ]"},
    {"Active [ OK ]", "Activa [ OK ]"},
    {"Tavrel IPSec Tool :: Connection Inactive", "Tavrel IPSec Tool :: Conexión inactiva"},
    {"IPSec Tunnel Active[ OK ]", "Túnel IPSec activo[ OK ]"},
    {"&Restore", "&Restaurar"},
    {"E&xit", "&Salir"},
    {"SPANISH", "ESPAÑOL"},
    {"Stoping Tunnel\n", "Deteniendo el túnel\n"},
    {"Previusly saved IPSec profile", "Perfil IPSec guardado anteriormente"},
    {"Cant obtaine information about Network Interfaces!!!",
     "¡¡¡No se puede obtener información sobre las interfaces de red!!!"},
    {"Reset the MTU Value from interface ", "Restablecer el valor de MTU de la interfaz "},
    {" ) its going to be set on the registry\n Proceed ?", " ) se va a establecer en el registro\n ¿Continuar?"},
    {"Local Network Mask\neg. 255.255.255.255", "Máscara de la red local\np. ej. 255.255.255.255"},
    {"The field authenticate String cant be empty!!",
     "¡¡El campo Cadena de autenticación no puede estar vacío!!"},
    {"The local address 0.0.0.0 cannot be used with a remote gateway; choose the local interface or "
     "type its address.",
     "La dirección local 0.0.0.0 no se puede usar con una puerta de enlace remota; elija la interfaz "
     "local o escriba su dirección."},
    {"Consecutive Unsuccessfull ECHO REQUEST [ Waiting 5 Secs ]",
     "SOLICITUDES DE ECO fallidas consecutivas [ Esperando 5 s ]"},
    {"Replace Certificate?", "¿Reemplazar el certificado?"},
    {"Compiled with ", "Compilado con "},
    {"default", "predeterminado"},
};

class SpanishCatalogue : public ::testing::Test {
protected:
    // Runs once per suite, before any catalogue is loaded, so that every test finds "intl" under
    // the test locale folder.
    static void SetUpTestSuite() {
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(TAVREL_TEST_LOCALE_DIR);
    }
    // A fresh wxTranslations per test keeps one test's loaded catalogues from reaching another.
    void SetUp() override {
        translations_ = std::make_unique<wxTranslations>();
        translations_->SetLanguage("es");
        // AddCatalog returns false when no Spanish "intl" catalogue is found, and the test then
        // stops.
        ASSERT_TRUE(translations_->AddCatalog("intl"))
            << "no es/LC_MESSAGES/intl.mo under " << TAVREL_TEST_LOCALE_DIR;
    }
    // Null when the catalogue has no entry for the exact text; the string belongs to translations_
    // and lives as long as it.
    const wxString* Lookup(const char* english) const {
        return translations_->GetTranslatedString(wxString::FromUTF8(english), "intl");
    }
    std::unique_ptr<wxTranslations> translations_;
};

// ASSERT_NE ends the test at the first missing key, so later keys are not checked once one is
// absent.
TEST_F(SpanishCatalogue, KeyTextsTranslateToTheirSpanish) {
    for (const Translation& t : kKeyTexts) {
        const wxString* found = Lookup(t.english);
        ASSERT_NE(found, nullptr) << "no entry for \"" << t.english << '"';
        EXPECT_EQ(found->utf8_string(), std::string(t.spanish)) << "for \"" << t.english << '"';
    }
}

// Each near miss differs from a real key by case, a trailing blank, a missing line break or a
// corrected spelling, and must find nothing.
TEST_F(SpanishCatalogue, LookupIsExact) {
    for (const char* near : {"inactive", "Inactive ", "Stoping Tunnel", "Stopping Tunnel\n",
                             "Previously saved IPSec profile", "&restore"})
        EXPECT_EQ(Lookup(near), nullptr) << '"' << near << '"';
}

}  // namespace
