// The certificate selection dialog: its layout and ids, the lists of the two
// stores with their name strings, the results it ends with, the import
// button, and the main window's select-certificate button putting the chosen
// authority into the authentication field.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/tunnel_tool_app.h"
#include "app/window_ids.h"
#include "certificates/cert_dialog.h"
#include "certificates/import_cert_dialog.h"
#include "dialog_test_support.h"

namespace certtest {
namespace {

using tavrel::certificates::testing::certificate_files;

// The authority's name string, whether read from its own subject in the
// root list or from the issuer of the certificate it issued in the personal list.
const char* const kAuthorityName = "C=\"XX\", O=\"Tavrel Test\", CN=\"Test Root CA\"";
// Shows that double quotes inside a value stay as they are in the name string, with no escaping.
const char* const kQuotedName = "C=\"XX\", O=\"Org \"Quoted\"\", CN=\"Quoted Root\"";

// No parent, a 400×300 size and kCertificateDialogStyle; the layout test then expects the minimum
// size to equal the size.
certdialog* CreateSelectionDialog() {
    return new certdialog(nullptr, ID_CERTIFICATE_DIALOG, _("Certificates"), wxDefaultPosition,
                          wxSize(400, 300), kCertificateDialogStyle);
}

// One list row: its visible text and the name string kept as the row's client data.
struct Row {
    wxString text;
    wxString nameString;
    // The defaulted comparison lets whole vectors of rows be compared with EXPECT_EQ.
    bool operator==(const Row&) const = default;
};

// Lets GoogleTest print a Row readably when a comparison fails.
void PrintTo(const Row& row, std::ostream* out) {
    *out << "{\"" << row.text.utf8_string() << "\", \"" << row.nameString.utf8_string() << "\"}";
}

std::vector<Row> Rows(certdialog& dialog) {
    std::vector<Row> rows;
    for (unsigned i = 0; i < dialog.certList->GetCount(); ++i) {
        auto* data = dynamic_cast<wxStringClientData*>(dialog.certList->GetClientObject(i));
        rows.push_back({dialog.certList->GetString(i), data ? data->GetData() : wxString("<none>")});
    }
    return rows;
}

// ---- Layout ---------------------------------------------------------------

struct ControlCase {
    int id;
    wxClassInfo* kind;
    const char* text;     // label, translated; "" for none
    const char* toolTip;  // translated; "" for none
    const char* box;      // the titled box holding it, "" for none
    int width;            // requested width, 0 when the layout decides
};

// Parameterised by language id, so the layout is checked in English and in Spanish.
class SelectionLayoutTest : public DialogTest, public ::testing::WithParamInterface<int> {};

TEST_P(SelectionLayoutTest, HasTheControlsIdsAndTextsOfTheSelectionDialog) {
    const int language = GetParam();
    // The translation is set before the dialog is built because its labels are taken at
    // construction.
    apptest::App().SetUpTranslation(language);
    SeedStores(files().authority_then_user);
    certdialog* dialog = CreateSelectionDialog();

    EXPECT_EQ(dialog->GetId(), ID_CERTIFICATE_DIALOG);
    EXPECT_EQ(dialog->GetTitle(), wxGetTranslation("Certificates"));
    EXPECT_EQ(dialog->GetName(), "dialog");
    EXPECT_TRUE(dialog->HasExtraStyle(wxWS_EX_BLOCK_EVENTS));
    EXPECT_TRUE(dialog->HasFlag(wxRESIZE_BORDER));
    EXPECT_TRUE(dialog->HasFlag(wxCAPTION));
    EXPECT_EQ(dialog->GetParent(), nullptr);
    // A minimum size equal to the initial size lets the dialog grow but never shrink below its
    // layout.
    EXPECT_EQ(dialog->GetMinSize(), dialog->GetSize());
    EXPECT_TRUE(dialog->GetIcon().IsOk());
    EXPECT_EQ(dialog->GetIcon().GetWidth(), 32);

    const ControlCase controls[] = {
        {ID_ROOT_CERTIFICATES, wxCLASSINFO(wxRadioButton), "Root Certificates", "", "Select Certificate", 0},
        {ID_IMPORT_CERTIFICATES, wxCLASSINFO(wxBitmapButton), "", "Import Certificates", "Select Certificate", 0},
        {ID_MY_CERTIFICATES, wxCLASSINFO(wxRadioButton), "My Certificates", "", "Select Certificate", 0},
        {ID_CERTIFICATE_LIST, wxCLASSINFO(wxListBox), "", "", "Select Certificate", 350},
        {ID_CERTIFICATE_OK, wxCLASSINFO(wxBitmapButton), "", "", "", 0},
        {ID_CERTIFICATE_CANCEL, wxCLASSINFO(wxBitmapButton), "", "", "", 0},
    };
    for (const ControlCase& expected : controls) {
        SCOPED_TRACE(expected.id);
        wxWindow* control = dialog->FindWindow(expected.id);
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->IsKindOf(expected.kind)) << control->GetClassInfo()->GetClassName();
        // An empty text means the label is not checked, as for bitmap buttons, which show an image
        // instead.
        if (*expected.text) {
            EXPECT_EQ(control->GetLabel(), wxGetTranslation(expected.text));
        }
        EXPECT_EQ(control->GetToolTipText(), *expected.toolTip ? wxGetTranslation(expected.toolTip) : "");
        // Only the direct parent counts as the titled box; a control whose parent is not a box
        // gives an empty string.
        auto* box = dynamic_cast<wxStaticBox*>(control->GetParent());
        EXPECT_EQ(box ? box->GetLabel() : wxString(), *expected.box ? wxGetTranslation(expected.box) : "");
        if (expected.width) {
            EXPECT_EQ(control->GetSize().x, expected.width);
        }
        // Every bitmap button, OK and Cancel included, must carry a 16×16 image.
        if (auto* button = dynamic_cast<wxBitmapButton*>(control)) {
            EXPECT_EQ(button->GetBitmapLabel().GetSize(), wxSize(16, 16));
        }
    }

    // One group of two, the root store chosen and listed.
    EXPECT_TRUE(dialog->rootRadio->HasFlag(wxRB_GROUP));
    EXPECT_FALSE(dialog->personalRadio->HasFlag(wxRB_GROUP));
    EXPECT_TRUE(dialog->rootRadio->GetValue());
    EXPECT_FALSE(dialog->personalRadio->GetValue());
    EXPECT_EQ(dialog->personalRadio, dialog->FindWindow(ID_MY_CERTIFICATES));
    EXPECT_EQ(dialog->certList, dialog->FindWindow(ID_CERTIFICATE_LIST));
    EXPECT_FALSE(dialog->certList->HasMultipleSelection());
    // Of the seeded file's two certificates only the authority is in the root store, so the root
    // list starts with one row.
    EXPECT_EQ(Rows(*dialog), (std::vector<Row>{{"Test Root CA", kAuthorityName}}));
    // The list stays inside the box's borders, below the two radio buttons.
    EXPECT_GT(dialog->certList->GetPosition().y, dialog->personalRadio->GetPosition().y);

    // A row is selected before showing so that the screenshot has a highlighted row.
    dialog->certList->SetSelection(0);
    dialog->Show();
    apptest::Pump(20);
    // The screenshot name follows the language, so the two runs keep separate images.
    EXPECT_FALSE(SaveScreenshot(dialog, language == kLanguageIdSpanish ? "certdialog_es" : "certdialog_en")
                     .empty());
    dialog->Destroy();
    // Top-level windows are destroyed at idle time, so the pump lets the destruction finish before
    // the next test.
    apptest::Pump();
}

INSTANTIATE_TEST_SUITE_P(Languages, SelectionLayoutTest,
                         ::testing::Values(kLanguageIdEnglish, kLanguageIdSpanish),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The returned text becomes the suffix of the test's name.
                             return info.param == kLanguageIdSpanish ? "spanish" : "english";
                         });

// ---- The lists ------------------------------------------------------------

using SelectionListTest = DialogTest;

// Root rows name the certificate's own subject, personal rows its issuer;
// a value's double quotes stay as they are; a certificate without a friendly
// name gets no row; each switch lists the store afresh.
TEST_F(SelectionListTest, ListsEachStoreWithTheAuthoritysNameString) {
    SeedStores(files().authority_then_user);
    SeedStores(files().quoted_organisation);
    // Three certificates reach the root store, but the one without a friendly name gets no row, so
    // the root list shows two.
    SeedStores(files().without_friendly_name);
    ASSERT_EQ(StoreContents("Root").size(), 3u);
    certdialog* dialog = CreateSelectionDialog();

    const std::vector<Row> rootRows{{"Test Root CA", kAuthorityName}, {"Quoted Root", kQuotedName}};
    const std::vector<Row> personalRows{{"user one", kAuthorityName}};
    EXPECT_EQ(Rows(*dialog), rootRows);

    // Each choice goes through the radio's event; choosing root twice in a row must still give the
    // same rows, not duplicates.
    ChooseRadio(dialog, ID_MY_CERTIFICATES);
    EXPECT_EQ(Rows(*dialog), personalRows);
    ChooseRadio(dialog, ID_ROOT_CERTIFICATES);
    EXPECT_EQ(Rows(*dialog), rootRows);
    ChooseRadio(dialog, ID_ROOT_CERTIFICATES);
    EXPECT_EQ(Rows(*dialog), rootRows);
    ChooseRadio(dialog, ID_MY_CERTIFICATES);
    EXPECT_EQ(Rows(*dialog), personalRows);
    dialog->Destroy();
}

TEST_F(SelectionListTest, ListsNothingWhenTheStoresCannotBeOpened) {
    // The machine root is a plain file: no store can be opened.
    const char* root = std::getenv("TAVREL_MACHINE_ROOT");
    ASSERT_NE(root, nullptr);
    // A plain file written at that path sits where the store directories would be.
    std::ofstream(root) << "in the way";
    certdialog* dialog = CreateSelectionDialog();
    EXPECT_TRUE(Rows(*dialog).empty());
    ChooseRadio(dialog, ID_MY_CERTIFICATES);
    EXPECT_TRUE(Rows(*dialog).empty());
    // A store that cannot be opened leaves the lists empty and shows no message box.
    EXPECT_TRUE(boxes.empty());
    dialog->Destroy();
}

// ---- Results --------------------------------------------------------------

struct ResultCase {
    // label names the case, act drives the dialog while it is modal, result is what ShowModal
    // returns and chosen is the name string read afterwards.
    const char* label;
    std::function<void(certdialog&)> act;
    int result;
    const char* chosen;  // the name string of the selected row afterwards
};

// Prints only the label, so a failing case is named rather than dumped.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.label; }

class SelectionResultTest : public DialogTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SelectionResultTest, EndsWithOneOnlyWhenARowIsChosen) {
    SeedStores(files().authority_then_user);
    SeedStores(files().quoted_organisation);
    certdialog* dialog = CreateSelectionDialog();
    const ResultCase& c = GetParam();
    // DriveNextModal runs act once the dialog's modal loop has started; ShowModal below returns
    // when act ends the dialog.
    DriveNextModal<certdialog>(c.act);
    EXPECT_EQ(dialog->ShowModal(), c.result);
    // The selection outlives Cancel and the close box: SelectedNameString reads the selected row
    // whatever the result.
    EXPECT_EQ(dialog->SelectedNameString(), c.chosen);
    dialog->Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Actions, SelectionResultTest,
    ::testing::Values(
        ResultCase{"OkWithARow",
                   [](certdialog& d) {
                       // Row 1 of the root list is the quoted authority, following the order
                       // checked in the list test.
                       SelectRow(&d, ID_CERTIFICATE_LIST, 1);
                       ClickButton(&d, ID_CERTIFICATE_OK);
                   },
                   1, kQuotedName},
        ResultCase{"DoubleClickOnAPersonalRow",
                   [](certdialog& d) {
                       ChooseRadio(&d, ID_MY_CERTIFICATES);
                       // A double click on a row ends the dialog with 1 without pressing OK.
                       DoubleClickRow(&d, ID_CERTIFICATE_LIST, 0);
                   },
                   1, kAuthorityName},
        ResultCase{"OkWithoutARow", [](certdialog& d) { ClickButton(&d, ID_CERTIFICATE_OK); }, 0, ""},
        ResultCase{"Cancel",
                   [](certdialog& d) {
                       SelectRow(&d, ID_CERTIFICATE_LIST, 0);
                       ClickButton(&d, ID_CERTIFICATE_CANCEL);
                   },
                   0, kAuthorityName},
        ResultCase{"CloseBox",
                   [](certdialog& d) {
                       SelectRow(&d, ID_CERTIFICATE_LIST, 0);
                       // The close box, like Cancel, ends the dialog with 0.
                       d.Close();
                   },
                   0, kAuthorityName}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.label; });

// ---- The import button ----------------------------------------------------

struct ImportButtonCase {
    const char* label;
    std::function<void(impcertdialog&)> act;
    bool personalListed;  // afterwards "My Certificates" is chosen and listed
};

void PrintTo(const ImportButtonCase& c, std::ostream* out) { *out << c.label; }

class SelectionImportTest : public DialogTest, public ::testing::WithParamInterface<ImportButtonCase> {};

TEST_P(SelectionImportTest, ShowsThePersonalStoreOnlyAfterACompleteImport) {
    const ImportButtonCase& c = GetParam();
    certdialog* dialog = CreateSelectionDialog();
    // No stores are seeded, so the list starts empty and only a complete import can fill it.
    EXPECT_TRUE(Rows(*dialog).empty());

    std::vector<std::pair<wxWindowID, wxString>> importers;
    // The outer driver runs inside the selection dialog's modal loop and arms the inner one before
    // clicking Import, so the importer's ShowModal is driven in turn.
    DriveNextModal<certdialog>([&](certdialog& selection) {
        DriveNextModal<impcertdialog>([&](impcertdialog& importer) {
            importers.emplace_back(importer.GetId(), importer.GetTitle());
            EXPECT_EQ(importer.GetParent(), nullptr);
            c.act(importer);
        });
        // The click returns only after the importer's modal loop has ended, so the checks below
        // see the state after the import.
        ClickButton(&selection, ID_IMPORT_CERTIFICATES);
        EXPECT_EQ(selection.personalRadio->GetValue(), c.personalListed);
        EXPECT_EQ(selection.rootRadio->GetValue(), !c.personalListed);
        const std::vector<Row> expected =
            c.personalListed ? std::vector<Row>{{"user one", kAuthorityName}} : std::vector<Row>{};
        EXPECT_EQ(Rows(selection), expected);
        // Cancel ends the selection dialog, so ShowModal returns 0 in every case.
        ClickButton(&selection, ID_CERTIFICATE_CANCEL);
    });
    EXPECT_EQ(dialog->ShowModal(), 0);
    // Exactly one importer was shown, with the import dialog's id and title.
    EXPECT_EQ(importers, (std::vector<std::pair<wxWindowID, wxString>>{{ID_IMPORT_DIALOG, "Import Certificates"}}));
    dialog->Destroy();
    apptest::Pump();
}

void FillIn(impcertdialog& d, const std::string& file, const char* password) {
    // ChangeValue fills the fields without generating text-change events.
    d.fileField->ChangeValue(wxString::FromUTF8(file));
    d.passwordField->ChangeValue(password);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SelectionImportTest,
    ::testing::Values(
        ImportButtonCase{"Imported",
                         [](impcertdialog& d) {
                             FillIn(d, files().authority_then_user, kPassword);
                             ClickButton(&d, ID_IMPORT_OK);
                         },
                         true},
        ImportButtonCase{"Failed",
                         [](impcertdialog& d) {
                             // A wrong password makes the import fail, so root stays chosen and
                             // the list stays empty.
                             FillIn(d, files().authority_then_user, "wrong");
                             ClickButton(&d, ID_IMPORT_OK);
                         },
                         false},
        ImportButtonCase{"Cancelled",
                         [](impcertdialog& d) {
                             // Cancel with valid input imports nothing.
                             FillIn(d, files().authority_then_user, kPassword);
                             ClickButton(&d, ID_IMPORT_CANCEL);
                         },
                         false}),
    [](const ::testing::TestParamInfo<ImportButtonCase>& info) { return info.param.label; });

// ---- The main window's select-certificate button --------------------------

struct SelectButtonCase {
    const char* label;
    std::function<void(certdialog&)> act;
    const char* field;  // the authentication string afterwards
};

void PrintTo(const SelectButtonCase& c, std::ostream* out) { *out << c.label; }

class SelectCertificateButtonTest : public DialogTest,
                                    public ::testing::WithParamInterface<SelectButtonCase> {};

// The button turns certificate authentication on whatever the user does in
// the dialog; only a chosen row changes the authentication string.
TEST_P(SelectCertificateButtonTest, PutsTheChosenAuthorityIntoTheAuthenticationField) {
    const SelectButtonCase& c = GetParam();
    SeedStores(files().authority_then_user);
    SeedStores(files().quoted_organisation);
    mainDialog* window = StartProgramWithLog();
    ASSERT_NE(window, nullptr);
    // Pre-shared key is the starting mode, so the switch to certificate authentication can be
    // seen.
    ASSERT_TRUE(window->preSharedKeyRadio->GetValue());
    // A known value that only a chosen row may replace.
    window->authenticationField->SetValue("typed before");

    std::vector<std::pair<wxWindowID, wxString>> shown;
    DriveNextModal<certdialog>([&](certdialog& dialog) {
        shown.emplace_back(dialog.GetId(), dialog.GetTitle());
        EXPECT_EQ(dialog.GetParent(), nullptr);
        c.act(dialog);
    });
    // The click runs the dialog modally; the pump then lets its deferred destruction and any
    // follow-up events run.
    ClickButton(window, ID_SELECT_CERTIFICATE);
    apptest::Pump();

    EXPECT_EQ(shown, (std::vector<std::pair<wxWindowID, wxString>>{{ID_CERTIFICATE_DIALOG, "Certificates"}}));
    EXPECT_TRUE(window->certificateRadio->GetValue());
    EXPECT_FALSE(window->preSharedKeyRadio->GetValue());
    // In certificate mode the field shows the name string unmasked.
    EXPECT_FALSE(window->authenticationField->IsMasked());
    EXPECT_EQ(window->authenticationField->GetValue(), c.field);
    // The dialog is gone.
    EXPECT_TRUE(apptest::PumpUntil([] {
        for (wxWindow* window : wxTopLevelWindows)
            if (dynamic_cast<certdialog*>(window)) return false;
        return true;
    }));
    // No case may log an error, including the ones that leave the field unchanged.
    EXPECT_TRUE(log->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, SelectCertificateButtonTest,
    ::testing::Values(
        SelectButtonCase{"RootRow",
                         [](certdialog& d) {
                             SelectRow(&d, ID_CERTIFICATE_LIST, 1);
                             ClickButton(&d, ID_CERTIFICATE_OK);
                         },
                         kQuotedName},
        SelectButtonCase{"PersonalRow",
                         [](certdialog& d) {
                             ChooseRadio(&d, ID_MY_CERTIFICATES);
                             DoubleClickRow(&d, ID_CERTIFICATE_LIST, 0);
                         },
                         kAuthorityName},
        SelectButtonCase{"OkWithoutARow", [](certdialog& d) { ClickButton(&d, ID_CERTIFICATE_OK); },
                         "typed before"},
        SelectButtonCase{"Cancel",
                         [](certdialog& d) {
                             SelectRow(&d, ID_CERTIFICATE_LIST, 0);
                             ClickButton(&d, ID_CERTIFICATE_CANCEL);
                         },
                         "typed before"}),
    [](const ::testing::TestParamInfo<SelectButtonCase>& info) { return info.param.label; });

}  // namespace
}  // namespace certtest
