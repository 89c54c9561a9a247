// The PKCS #12 import dialog: its layout and ids, the file chooser, what the
// user sees for each outcome (summary, error boxes, error log lines), the
// results 1, -1 and 0, the replace question, "Exportable", and the password
// leaving the field.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/tunnel_tool_app.h"
#include "certificates/import_cert_dialog.h"
#include "dialog_test_support.h"

namespace certtest {
namespace {

namespace fs = std::filesystem;

// The dialog has no parent and a 400x300 resizable frame; the layout test expects the minimum size
// to equal the size it ends up with.
impcertdialog* CreateImportDialog() {
    return new impcertdialog(nullptr, ID_IMPORT_DIALOG, _("Import Certificates"), wxDefaultPosition,
                             wxSize(400, 300), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
}

std::string MachineRoot() {
    // An unset variable gives an empty path.
    const char* root = std::getenv("TAVREL_MACHINE_ROOT");
    return root ? root : "";
}

// Runs the dialog modally: fills in the fields, presses OK, and returns the
// dialog's result. The password field's value right after the click is kept.
struct ImportRun {
    // `result` keeps kAbandoned unless ShowModal returns a value. `passwordAfter` keeps "<not
    // run>" when the driver never ran, so the check that the field is empty then fails.
    int result = kAbandoned;
    wxString passwordAfter = "<not run>";
};

ImportRun RunImport(const std::string& file, const char* password, bool exportable = false) {
    ImportRun run;
    impcertdialog* dialog = CreateImportDialog();
    // The driver must be queued before ShowModal: it runs from inside the modal loop. The
    // reference captures stay valid because ShowModal does not return until that loop ends.
    DriveNextModal<impcertdialog>([&](impcertdialog& d) {
        d.fileField->ChangeValue(wxString::FromUTF8(file));
        d.passwordField->ChangeValue(password);
        d.exportableBox->SetValue(exportable);
        // The field's value is read right after the click handler has run, before the loop
        // returns.
        ClickButton(&d, ID_IMPORT_OK);
        run.passwordAfter = d.passwordField->GetValue();
    });
    run.result = dialog->ShowModal();
    dialog->Destroy();
    // Pumping lets the delayed destruction of the dialog happen before the test looks at stores or
    // boxes.
    apptest::Pump();
    return run;
}

const long kSummaryStyle = wxOK | wxCENTRE;
const long kErrorStyle = wxOK | wxICON_ERROR;
const long kQuestionStyle = wxYES_NO | wxICON_QUESTION;

Box Summary(const std::string& lines) {
    // Every summary starts with a space and the Spanish heading, then one line per certificate,
    // under the caption "Message".
    return {" IMPORTANDO CERTIFICADOS\n" + lines, "Message", kSummaryStyle};
}

Box Question(const std::string& name, bool root) {
    // `root` picks the store named in the question: true for the root store, false for the
    // personal one.
    return {"Un Certificado equivalente a ( " + name + " ) existe en " +
                (root ? "CERTIFICADOS RAIZ." : "CERTIFICADOS PERSONALES."),
            "Replace Certificate?", kQuestionStyle};
}

// Certificates land by position: the first in the file goes to the root store and the second to
// the personal one. In the user-first file the user's certificate therefore lands in the root
// store.
const char* const kAuthorityFirstLines =
    "1.- Test Root CA Importado Exitósamente a CERTIFICADOS RAIZ.\n"
    "2.- user one Importado Exitósamente a CERTIFICADOS PERSONALES.\n";
const char* const kUserFirstLines =
    "1.- user one Importado Exitósamente a CERTIFICADOS RAIZ.\n"
    "2.- Test Root CA Importado Exitósamente a CERTIFICADOS PERSONALES.\n";

// ---- Layout ---------------------------------------------------------------

struct ControlCase {
    int id;
    wxClassInfo* kind;
    const char* text;  // label, translated; "" for none
    bool inBox;        // inside "Select File"
    int width;         // requested width, 0 when the layout decides
};

// The parameter is the interface language's id.
class ImportLayoutTest : public DialogTest, public ::testing::WithParamInterface<int> {};

TEST_P(ImportLayoutTest, HasTheControlsIdsAndTextsOfTheImportDialog) {
    const int language = GetParam();
    // The translation is set before the dialog is made, so its labels come out in that language.
    apptest::App().SetUpTranslation(language);
    impcertdialog* dialog = CreateImportDialog();

    EXPECT_EQ(dialog->GetId(), ID_IMPORT_DIALOG);
    EXPECT_EQ(dialog->GetTitle(), wxGetTranslation("Import Certificates"));
    EXPECT_EQ(dialog->GetName(), "dialog");
    EXPECT_TRUE(dialog->HasExtraStyle(wxWS_EX_BLOCK_EVENTS));
    EXPECT_TRUE(dialog->HasFlag(wxRESIZE_BORDER));
    // The minimum size equals the size, so the dialog cannot be made smaller than its laid-out
    // controls.
    EXPECT_EQ(dialog->GetMinSize(), dialog->GetSize());
    // "bmp_main" names no built-in image: no icon.
    EXPECT_FALSE(dialog->GetIcon().IsOk());

    const ControlCase controls[] = {
        {ID_PFX_FILE, wxCLASSINFO(wxTextCtrl), "", true, 150},
        {ID_CHOOSE_PFX_FILE, wxCLASSINFO(wxBitmapButton), "", true, 0},
        {ID_PFX_PASSWORD, wxCLASSINFO(wxTextCtrl), "", true, 0},
        {ID_EXPORTABLE, wxCLASSINFO(wxCheckBox), "Exportable", true, 0},
        {ID_IMPORT_OK, wxCLASSINFO(wxBitmapButton), "", false, 0},
        {ID_IMPORT_CANCEL, wxCLASSINFO(wxBitmapButton), "", false, 0},
    };
    const wxString boxTitle = wxGetTranslation("Select File");
    for (const ControlCase& expected : controls) {
        SCOPED_TRACE(expected.id);
        wxWindow* control = dialog->FindWindow(expected.id);
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->IsKindOf(expected.kind)) << control->GetClassInfo()->GetClassName();
        // An empty text skips the label check for controls that show an image only.
        if (*expected.text) {
            EXPECT_EQ(control->GetLabel(), wxGetTranslation(expected.text));
        }
        // Controls inside the "Select File" box have the wxStaticBox as parent; any other parent
        // compares as an empty title.
        auto* box = dynamic_cast<wxStaticBox*>(control->GetParent());
        EXPECT_EQ(box ? box->GetLabel() : wxString(), expected.inBox ? boxTitle : wxString());
        if (expected.width) {
            EXPECT_EQ(control->GetSize().x, expected.width);
        }
        // Every bitmap button in the table has to carry a 16 by 16 image.
        if (auto* button = dynamic_cast<wxBitmapButton*>(control)) {
            EXPECT_EQ(button->GetBitmapLabel().GetSize(), wxSize(16, 16));
        }
    }
    EXPECT_EQ(dialog->fileField, dialog->FindWindow(ID_PFX_FILE));
    EXPECT_EQ(dialog->passwordField, dialog->FindWindow(ID_PFX_PASSWORD));
    EXPECT_EQ(dialog->exportableBox, dialog->FindWindow(ID_EXPORTABLE));
    EXPECT_TRUE(dialog->fileField->IsEmpty());
    EXPECT_TRUE(dialog->passwordField->IsEmpty());
    EXPECT_TRUE(dialog->passwordField->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(dialog->fileField->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(dialog->exportableBox->GetValue());

    // The two labels: at least 50 and 75 pixels wide, never cut.
    struct LabelCase {
        const char* text;
        int width;
        wxWindow* field;
    } labels[] = {{"File Name", 50, dialog->fileField}, {"Password", 75, dialog->passwordField}};
    for (const LabelCase& expected : labels) {
        wxStaticText* label = nullptr;
        // Labels are searched among the file field's siblings, and the last one with the
        // translated text is taken.
        for (wxWindow* child : dialog->fileField->GetParent()->GetChildren()) {
            auto* text = dynamic_cast<wxStaticText*>(child);
            if (text && text->GetLabel() == wxGetTranslation(expected.text)) label = text;
        }
        ASSERT_NE(label, nullptr) << expected.text;
        EXPECT_GE(label->GetSize().x, expected.width);
        EXPECT_GE(label->GetSize().x, label->GetBestSize().x);
        // Left of its field, on the same row.
        EXPECT_LT(label->GetRect().GetRight(), expected.field->GetPosition().x);
        // The two rows count as the same when their vertical centres differ by less than half the
        // field's height.
        EXPECT_LT(std::abs(label->GetRect().GetTop() + label->GetSize().y / 2 -
                           expected.field->GetRect().GetTop() - expected.field->GetSize().y / 2),
                  expected.field->GetSize().y / 2);
    }

    // The fields are filled so the screenshot shows a path and a masked password.
    dialog->fileField->ChangeValue("/home/user/certificates/user.p12");
    dialog->passwordField->ChangeValue("shown as dots");
    dialog->Show();
    apptest::Pump(20);
    // A screenshot must be written, under a name that tells the language apart.
    EXPECT_FALSE(SaveScreenshot(dialog, language == kLanguageIdSpanish ? "impcertdialog_es"
                                                                       : "impcertdialog_en")
                     .empty());
    dialog->Destroy();
    apptest::Pump();
}

INSTANTIATE_TEST_SUITE_P(Languages, ImportLayoutTest,
                         ::testing::Values(kLanguageIdEnglish, kLanguageIdSpanish),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The suffixes name the instantiations "english" and "spanish".
                             return info.param == kLanguageIdSpanish ? "spanish" : "english";
                         });

// ---- The file chooser -----------------------------------------------------

// Answers the next file choosers with `answer`, without showing them (the
// toolkit's chooser cannot be driven from inside its loop). Other dialogs
// show as usual.
class FileChooserAnswer : public wxModalDialogHook {
public:
    explicit FileChooserAnswer(std::function<int(wxFileDialog&)> answer) : answer(std::move(answer)) {
        // The hook sees every modal dialog while this object lives. Enter returning a value other
        // than wxID_NONE makes ShowModal return that value without showing the dialog.
        Register();
    }
    ~FileChooserAnswer() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override {
        auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
        // Any other dialog gets wxID_NONE and shows as usual.
        return chooser ? answer(*chooser) : wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<int(wxFileDialog&)> answer;
};

struct ChooserCase {
    const char* label;
    int answer;
    // Used only when the answer is not wxID_OK; an accepted choice must put the chosen path in the
    // field.
    const char* fieldAfter;
};

void PrintTo(const ChooserCase& c, std::ostream* out) { *out << c.label; }

class ImportFileChooserTest : public DialogTest, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(ImportFileChooserTest, PutsTheChosenPathIntoTheFileField) {
    const ChooserCase& c = GetParam();
    const std::string chosen = files().authority_then_user;
    impcertdialog* dialog = CreateImportDialog();
    // The text typed before lets the cancel case show that the field is left as it was.
    dialog->fileField->ChangeValue("typed before");

    // The chooser is answered before it shows.
    struct Seen {
        wxString title, wildcard, directory, filename;
        long style;
    } seen{};
    int choosers = 0;
    FileChooserAnswer answer([&](wxFileDialog& chooser) {
        ++choosers;
        seen = {chooser.GetMessage(), chooser.GetWildcard(), chooser.GetDirectory(),
                chooser.GetFilename(), chooser.GetWindowStyleFlag()};
        chooser.SetPath(wxString::FromUTF8(chosen));
        // The toolkit's chooser takes the file once it has read its folder.
        apptest::PumpUntil([&] { return !chooser.GetPath().empty(); });
        return c.answer;
    });
    ClickButton(dialog, ID_CHOOSE_PFX_FILE);

    EXPECT_EQ(choosers, 1);
    // The chooser's title and wildcard are in Spanish whatever the language set.
    EXPECT_EQ(seen.title, "Abrir archivo");
    EXPECT_EQ(seen.wildcard, "Portable Protected Keys(*.p12)|*.p12|Todos los archivos(*.*)|*.*");
    // The chooser starts without a preset file name and as an open dialog, not a save one.
    EXPECT_TRUE(seen.filename.empty());
    EXPECT_FALSE(seen.style & wxFD_SAVE);
    EXPECT_EQ(dialog->fileField->GetValue(),
              c.answer == wxID_OK ? wxString::FromUTF8(chosen) : wxString(c.fieldAfter));
    dialog->Destroy();
    apptest::Pump();
}

INSTANTIATE_TEST_SUITE_P(Answers, ImportFileChooserTest,
                         ::testing::Values(ChooserCase{"Open", wxID_OK, ""},
                                           ChooserCase{"Cancel", wxID_CANCEL, "typed before"}),
                         [](const ::testing::TestParamInfo<ChooserCase>& info) { return info.param.label; });

// ---- Outcomes -------------------------------------------------------------

struct OutcomeCase {
    const char* label;
    // A function rather than a string, because the material is made on first use and parameters
    // are built when tests are registered.
    std::function<std::string()> file;
    const char* password;
    int result;
    std::vector<Box> boxes;
    std::vector<std::string> root;
    std::vector<std::string> personal;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.label; }

class ImportOutcomeTest : public DialogTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Certificates land by their position in the file; the user sees the Spanish
// summary after a complete import and an error box when the file cannot be
// read or decoded. The password leaves the field in every case and shows
// up nowhere.
TEST_P(ImportOutcomeTest, ImportsByPositionAndShowsWhatHappened) {
    const OutcomeCase& c = GetParam();
    const ImportRun run = RunImport(c.file(), c.password);

    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(Boxes(), c.boxes);
    // Every box shows without a parent window.
    for (const MessageBoxRequest& box : boxes) EXPECT_EQ(box.parent, nullptr);
    EXPECT_TRUE(log->Errors().empty());
    EXPECT_EQ(StoreContents("Root"), c.root);
    EXPECT_EQ(StoreContents("MY"), c.personal);

    // The password field is emptied after OK, and the password appears in no box and no log line.
    EXPECT_TRUE(run.passwordAfter.empty());
    for (const Box& box : Boxes()) EXPECT_EQ(box.message.find(kPassword), std::string::npos);
    for (const LogRecorder::Entry& entry : log->entries) EXPECT_FALSE(entry.text.Contains(kPassword));
    // A typed path never reaches a shell.
    EXPECT_FALSE(fs::exists(files().folder + "/shell-ran"));
}

// A key-only file still ends with 1 and a summary with no lines. A wrong password and an
// unreadable file get different error boxes, and an empty path counts as an unreadable file. The
// last case names a missing file after a shell command; the command would create "shell-ran" in
// the folder if the path were ever passed to a shell.
INSTANTIATE_TEST_SUITE_P(
    Files, ImportOutcomeTest,
    ::testing::Values(
        OutcomeCase{"AuthorityThenUser", [] { return files().authority_then_user; }, kPassword, 1,
                    {Summary(kAuthorityFirstLines)}, {"Test Root CA"}, {"user one"}},
        OutcomeCase{"UserThenAuthority", [] { return files().user_then_authority; }, kPassword, 1,
                    {Summary(kUserFirstLines)}, {"user one"}, {"Test Root CA"}},
        OutcomeCase{"LegacyEncryption", [] { return files().legacy_user_then_authority; }, kPassword, 1,
                    {Summary(kUserFirstLines)}, {"user one"}, {"Test Root CA"}},
        OutcomeCase{"SingleCertificate", [] { return files().authority_only; }, kPassword, 1,
                    {Summary("1.- Test Root CA Importado Exitósamente a CERTIFICADOS RAIZ.\n")},
                    {"Test Root CA"}, {}},
        OutcomeCase{"NoCertificate", [] { return files().key_only; }, kPassword, 1, {Summary("")}, {}, {}},
        OutcomeCase{"WrongPassword", [] { return files().authority_then_user; }, "wrong password", -1,
                    {{"The certificate Store pfx can't be open!!!", "ERROR", kErrorStyle}}, {}, {}},
        OutcomeCase{"Garbage", [] { return files().garbage; }, kPassword, -1,
                    {{"The file is not a valid PFX file", "ERROR", kErrorStyle}}, {}, {}},
        OutcomeCase{"EmptyPath", [] { return std::string(); }, kPassword, -1,
                    {{"The file is not a valid PFX file", "ERROR", kErrorStyle}}, {}, {}},
        OutcomeCase{"MissingFileNamedLikeACommand",
                    [] { return files().folder + "/$(touch " + files().folder + "/shell-ran).p12"; },
                    kPassword, -1, {{"The file is not a valid PFX file", "ERROR", kErrorStyle}}, {}, {}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.label; });

// ---- Stores that fail -----------------------------------------------------

struct StoreFailureCase {
    const char* label;
    // Runs before the dialog is shown, in the test's own machine root.
    std::function<void()> block;  // makes a store unusable before the import
    const char* logged;
};

void PrintTo(const StoreFailureCase& c, std::ostream* out) { *out << c.label; }

class ImportStoreFailureTest : public DialogTest, public ::testing::WithParamInterface<StoreFailureCase> {};

TEST_P(ImportStoreFailureTest, LogsAnErrorAndEndsWithMinusOne) {
    const StoreFailureCase& c = GetParam();
    // The store is blocked before the import, so it fails when opening the store, not when adding
    // to it.
    c.block();
    const ImportRun run = RunImport(files().authority_then_user, kPassword);
    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(log->Errors(), std::vector<wxString>{c.logged});
    EXPECT_TRUE(run.passwordAfter.empty());
}

// A file at the machine root's path stops any folder being made there, so the first store opened,
// "MY", fails. In the second case only "Root" is blocked, by a file where its folder would be.
INSTANTIATE_TEST_SUITE_P(
    Stores, ImportStoreFailureTest,
    ::testing::Values(
        // No machine root can be made: the personal store, opened first, fails.
        StoreFailureCase{"Personal", [] { std::ofstream(MachineRoot()) << "in the way"; },
                         "Cant open Certificate Store (MY)"},
        // "Root" cannot be a folder.
        StoreFailureCase{"Root",
                         [] {
                             fs::create_directories(MachineRoot() + "/certificates");
                             std::ofstream(MachineRoot() + "/certificates/Root") << "in the way";
                         },
                         "Cant open Certificate Store (ROOT)"}),
    [](const ::testing::TestParamInfo<StoreFailureCase>& info) { return info.param.label; });

// ---- Certificates already there --------------------------------------------

using ImportReplaceTest = DialogTest;

// A second import asks once per certificate, with the certificate's name
// and store; "Yes" replaces the certificate and its key, "No" keeps them.
TEST_F(ImportReplaceTest, AsksForEachCertificateAndReplacesOnlyOnYes) {
    // Seeding imports without "Exportable", so the stored key starts out not exportable.
    SeedStores(files().authority_then_user);
    ASSERT_FALSE(PersonalKeyExportable());

    // Answers go in question order: the root store's certificate is asked about first, then the
    // personal one.
    answers = {wxYES, wxNO};
    EXPECT_EQ(RunImport(files().authority_then_user, kPassword, true).result, 1);
    EXPECT_EQ(Boxes(), (std::vector<Box>{Question("Test Root CA", true), Question("user one", false),
                                         Summary("1.- Test Root CA Reemplazdo  en CERTIFICADOS RAIZ.\n"
                                                 "2.- user one No ha sido Reemplazado.\n")}));
    for (const MessageBoxRequest& box : boxes) EXPECT_EQ(box.parent, nullptr);
    // The user's key kept its "not exportable" mark.
    EXPECT_FALSE(PersonalKeyExportable());

    // Boxes build up across runs, so the first run's are cleared before the second is checked.
    boxes.clear();
    answers = {wxNO, wxYES};
    EXPECT_EQ(RunImport(files().authority_then_user, kPassword, true).result, 1);
    EXPECT_EQ(Boxes(), (std::vector<Box>{Question("Test Root CA", true), Question("user one", false),
                                         Summary("1.- Test Root CA No ha sido Reemplazado.\n"
                                                 "2.- user one Reemplazdo  en CERTIFICADOS PERSONALES.\n")}));
    // The replacement brought its key along, now exportable.
    EXPECT_TRUE(PersonalKeyExportable());
    EXPECT_EQ(StoreContents("Root"), std::vector<std::string>{"Test Root CA"});
    EXPECT_EQ(StoreContents("MY"), std::vector<std::string>{"user one"});
    EXPECT_TRUE(log->Errors().empty());
}

struct AddFailureCase {
    const char* label;
    int answer;            // to the first question
    const char* blocked;   // the store that cannot be written once the question is asked
};

void PrintTo(const AddFailureCase& c, std::ostream* out) { *out << c.label; }

class ImportAddFailureTest : public DialogTest, public ::testing::WithParamInterface<AddFailureCase> {};

// A certificate that cannot be added, or replaced, stops the import with an
// error log line and no summary; what was added before stays.
TEST_P(ImportAddFailureTest, StopsWithoutSummary) {
    const AddFailureCase& c = GetParam();
    SeedStores(files().authority_then_user);
    // One answer is queued, for the root question; any later box would get wxOK.
    answers = {c.answer};
    // The store's lock file becomes a link: nothing can be written there
    // (nor read, until the lock file is back).
    const std::string lock = MachineRoot() + "/certificates/" + c.blocked + "/.lock";
    // onBox runs before the answer is given, so the store is blocked after the question and before
    // the add. With "MY" blocked, the second certificate fails before any question about it, so
    // only one question shows.
    onBox = [&](const MessageBoxRequest&) {
        fs::remove(lock);
        fs::create_symlink(MachineRoot() + "/nowhere", lock);
    };
    EXPECT_EQ(RunImport(files().authority_then_user, kPassword).result, -1);
    EXPECT_EQ(Boxes(), std::vector<Box>{Question("Test Root CA", true)});
    EXPECT_EQ(log->Errors(), std::vector<wxString>{"Can't add Certificate to the Store !"});
    // With the lock file back the stores can be read again, and they still hold what was seeded.
    fs::remove(lock);
    EXPECT_EQ(StoreContents("Root"), std::vector<std::string>{"Test Root CA"});
    EXPECT_EQ(StoreContents("MY"), std::vector<std::string>{"user one"});
}

INSTANTIATE_TEST_SUITE_P(Steps, ImportAddFailureTest,
                         ::testing::Values(AddFailureCase{"ReplacementFails", wxYES, "Root"},
                                           AddFailureCase{"LaterCertificateFails", wxNO, "MY"}),
                         [](const ::testing::TestParamInfo<AddFailureCase>& info) { return info.param.label; });

// ---- "Exportable" ---------------------------------------------------------

class ImportExportableTest : public DialogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ImportExportableTest, StoredKeyCanBeExportedOnlyWhenChecked) {
    EXPECT_EQ(RunImport(files().authority_then_user, kPassword, GetParam()).result, 1);
    // The stored key is exportable exactly when the box was checked.
    EXPECT_EQ(PersonalKeyExportable(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Choice, ImportExportableTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Checked" : "Unchecked";
                         });

// ---- Leaving without importing --------------------------------------------

struct LeaveCase {
    const char* label;
    std::function<void(impcertdialog&)> leave;
    int result;
};

void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.label; }

class ImportLeaveTest : public DialogTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(ImportLeaveTest, ImportsNothing) {
    const LeaveCase& c = GetParam();
    impcertdialog* dialog = CreateImportDialog();
    DriveNextModal<impcertdialog>([&](impcertdialog& d) {
        d.fileField->ChangeValue(wxString::FromUTF8(files().authority_then_user));
        d.passwordField->ChangeValue(kPassword);
        c.leave(d);
    });
    // The cancel button ends the dialog with 0, while closing the window gives wxID_CANCEL.
    EXPECT_EQ(dialog->ShowModal(), c.result);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(StoreContents("Root").empty());
    EXPECT_TRUE(StoreContents("MY").empty());
    dialog->Destroy();
    apptest::Pump();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ImportLeaveTest,
    ::testing::Values(LeaveCase{"CancelButton", [](impcertdialog& d) { ClickButton(&d, ID_IMPORT_CANCEL); }, 0},
                      LeaveCase{"CloseBox", [](impcertdialog& d) { d.Close(); }, wxID_CANCEL}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return info.param.label; });

// ---- Spanish --------------------------------------------------------------

using ImportSpanishTest = DialogTest;

// Boxes and log lines in the interface language; the summary and the
// question (which has no catalogue entry) as they were built.
TEST_F(ImportSpanishTest, TranslatesBoxesAndLogLinesButNotTheSummary) {
    // The language is set before seeding and before any dialog is made.
    apptest::App().SetUpTranslation(kLanguageIdSpanish);
    SeedStores(files().authority_then_user);

    answers = {wxNO, wxNO};
    EXPECT_EQ(RunImport(files().authority_then_user, kPassword).result, 1);
    Box rootQuestion = Question("Test Root CA", true);
    Box personalQuestion = Question("user one", false);
    // Only the question's caption is translated; its message stays as built.
    rootQuestion.caption = personalQuestion.caption = "¿Reemplazar el certificado?";
    EXPECT_EQ(Boxes(), (std::vector<Box>{rootQuestion, personalQuestion,
                                         Summary("1.- Test Root CA No ha sido Reemplazado.\n"
                                                 "2.- user one No ha sido Reemplazado.\n")}));

    boxes.clear();
    EXPECT_EQ(RunImport(files().authority_then_user, "wrong password").result, -1);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{"¡¡¡No se puede abrir el almacén de certificados PFX!!!", "ERROR",
                                          kErrorStyle}}));

    // Putting a file where the "Root" folder was makes opening that store fail, and the error log
    // line comes out in Spanish.
    fs::remove_all(MachineRoot() + "/certificates/Root");
    std::ofstream(MachineRoot() + "/certificates/Root") << "in the way";
    EXPECT_EQ(RunImport(files().authority_then_user, kPassword).result, -1);
    EXPECT_EQ(log->Errors(),
              std::vector<wxString>{wxString::FromUTF8("No se puede abrir el almacén de certificados (ROOT)")});
}

}  // namespace
}  // namespace certtest
