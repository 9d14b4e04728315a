// The file-open dialog that picks the signature file: a small interface so
// tests can stand in for the person, with the real QFileDialog beside it.
// Qt only; not for core code.
#ifndef TAVRIN_SETTINGS_SIGN_FILE_DIALOG_QT_H_
#define TAVRIN_SETTINGS_SIGN_FILE_DIALOG_QT_H_

#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace tavrin {

// What the window asks of the dialog.
struct SignFileRequest {
  QString title;
  // Filters in the "description|pattern|description|pattern|" form.
  QString filter;
  int filter_index = 1;  // counted from 1
  QString default_suffix;
};

// The settings window's request: title "sign file", the text and all-files
// filters with the first selected, default suffix "txt".
SignFileRequest SignatureFileRequest();

// "data file (*.txt)|*.txt|All Files (*.*)|*.*|" as Qt name filters, one per
// description and pattern pair. A description that already names its
// pattern in parentheses keeps its text; "*.*" becomes "*", which matches
// every file as it does on the system the form comes from (Qt's "*.*" would
// hide files without a dot). A trailing "|" or an odd last field is
// ignored.
QStringList QtNameFilters(const QString& filter);

class SignFileDialog {
 public:
  virtual ~SignFileDialog() = default;
  // Lets the person pick an existing file. Returns its full path, or nullopt
  // when they cancelled or the dialog failed.
  virtual std::optional<QString> ChooseFile(QWidget* parent,
                                            const SignFileRequest& request) = 0;
};

// What an Open dialog does with a name typed into its file-name box.
struct TypedName {
  enum class Action {
    kOpenFile,    // accept path, an existing file
    kOpenFolder,  // show the folder path and stay open
    kNotFound,    // say that path was not found and stay open
  };
  Action action = Action::kNotFound;
  QString path;  // absolute
};

// The rule for a typed name, relative to folder unless it is absolute: a
// name that exists opens as typed, a folder is entered, and only a name that
// does not exist and has no suffix of its own gets "." default_suffix, when
// that names a file. A name found neither way is reported as typed.
TypedName ResolveTypedName(const QString& folder, const QString& typed,
                           const QString& default_suffix);

// The Open dialog of the browse button: Qt's own dialog (never the
// platform's, whose typed-name handling differs) with the default suffix
// applied by ResolveTypedName instead of by Qt, which adds it to any name
// without a dot, existing files and folders included.
class SignFileOpenDialog : public QFileDialog {
 public:
  explicit SignFileOpenDialog(QWidget* parent = nullptr);
  void SetDefaultSuffix(const QString& suffix) { default_suffix_ = suffix; }
  const QString& DefaultSuffix() const { return default_suffix_; }

  void accept() override;

 private:
  QString default_suffix_;
};

// Sets dialog up for request: open mode, existing files only, the filters
// with the chosen one selected, the default suffix.
void ConfigureFileDialog(SignFileOpenDialog& dialog,
                         const SignFileRequest& request);

// The real dialog, QFileDialog, modal over parent.
class QtSignFileDialog : public SignFileDialog {
 public:
  std::optional<QString> ChooseFile(QWidget* parent,
                                    const SignFileRequest& request) override;
};

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SIGN_FILE_DIALOG_QT_H_
