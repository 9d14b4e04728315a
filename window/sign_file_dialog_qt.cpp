/*
 * Runs an Open dialog that picks one existing file and hands back its absolute path. ChooseFile
 * builds a fresh dialog on the stack for each call, ConfigureFileDialog copies the request into
 * it, and the modal exec runs until the person accepts or cancels. Pressing Open goes through the
 * overridden accept, which lets ResolveTypedName sort the typed text into a folder, a file or
 * neither before Qt's own accept sees it.
 */
#include "window/sign_file_dialog_qt.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QRegularExpression>

namespace tavrin {

SignFileRequest SignatureFileRequest() {
  SignFileRequest request;
  request.title = QStringLiteral("sign file");
  request.filter =
      QStringLiteral("data file (*.txt)|*.txt|All Files (*.*)|*.*|");
  request.filter_index = 1;
  request.default_suffix = QStringLiteral("txt");
  return request;
}

QStringList QtNameFilters(const QString& filter) {
  const QStringList fields = filter.split(QLatin1Char('|'));
  QStringList filters;
  // A closing "|" leaves an empty last field: "a|b|c|d|" splits into five, so i takes 0 and 2, and
  // 4 fails the test.
  for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
    QString description = fields[i].trimmed();
    QStringList patterns =
        fields[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // A pair dropped here is missing from the result, so a filter_index counts only the pairs that
    // were kept.
    if (description.isEmpty() || patterns.isEmpty()) continue;
    for (QString& pattern : patterns) {
      pattern = pattern.trimmed();
      if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    }
    // Qt matches what stands in the last parentheses, so a description's own
    // "(*.*)" gives way to the pattern list.
    static const QRegularExpression kOwnPattern(
        QStringLiteral("\\s*\\([^()]*\\)$"));
    // "All Files (*.*)" is cut to "All Files" here and leaves the loop as "All Files (*)".
    description.remove(kOwnPattern);
    filters << description + QStringLiteral(" (") +
                   patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

TypedName ResolveTypedName(const QString& folder, const QString& typed,
                           const QString& default_suffix) {
  TypedName result;
  result.path = QDir::cleanPath(QDir(folder).absoluteFilePath(typed));
  const QFileInfo as_typed(result.path);
  // Tested before exists(), which is true for folders as well and would hand a folder back as a
  // file.
  if (as_typed.isDir()) {
    result.action = TypedName::Action::kOpenFolder;
    return result;
  }
  if (as_typed.exists()) {
    result.action = TypedName::Action::kOpenFile;
    return result;
  }
  // A dot anywhere in the name counts as a suffix, so "letter.old" is not tried as
  // "letter.old.txt", while "letter" is tried as "letter.txt".
  if (!default_suffix.isEmpty() && !as_typed.fileName().isEmpty() &&
      !as_typed.fileName().contains(QLatin1Char('.'))) {
    const QFileInfo with_suffix(result.path + QLatin1Char('.') +
                                default_suffix);
    if (with_suffix.exists() && !with_suffix.isDir()) {
      result.action = TypedName::Action::kOpenFile;
      result.path = with_suffix.filePath();
      return result;
    }
  }
  result.action = TypedName::Action::kNotFound;
  return result;
}

SignFileOpenDialog::SignFileOpenDialog(QWidget* parent) : QFileDialog(parent) {
  // accept() looks for the name box among the child widgets, which only Qt's own dialog has.
  setOption(QFileDialog::DontUseNativeDialog, true);
}

void SignFileOpenDialog::accept() {
  auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  const QString typed = edit != nullptr ? edit->text().trimmed() : QString();
  // With no name box or nothing typed there is nothing to resolve, so Qt's handling stands alone.
  // Past this point edit is not null, which the cases below rely on.
  if (typed.isEmpty()) {
    QFileDialog::accept();
    return;
  }
  const TypedName name =
      ResolveTypedName(directory().absolutePath(), typed, default_suffix_);
  switch (name.action) {
    case TypedName::Action::kOpenFolder:
      setDirectory(name.path);
      // Emptied so that the next Open does not look for the same name inside the folder just
      // entered.
      edit->clear();
      return;
    case TypedName::Action::kOpenFile: {
      // selectFile leaves a focused name box as it is, so the name goes in
      // directly, in its own folder.
      const QFileInfo file(name.path);
      // The box receives only the bare file name, which is looked up in the folder shown, so that
      // folder has to be the file's own first.
      if (QDir::cleanPath(directory().absolutePath()) != file.absolutePath()) {
        setDirectory(file.absolutePath());
      }
      edit->setText(file.fileName());
      break;
    }
    case TypedName::Action::kNotFound:
      break;  // Qt says the name as typed was not found
  }
  QFileDialog::accept();
}

void ConfigureFileDialog(SignFileOpenDialog& dialog,
                         const SignFileRequest& request) {
  dialog.setWindowTitle(request.title);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  const QStringList filters = QtNameFilters(request.filter);
  dialog.setNameFilters(filters);
  // Index 1 selects filters[0]; an index outside the list leaves the dialog's own selection alone.
  if (request.filter_index >= 1 && request.filter_index <= filters.size()) {
    dialog.selectNameFilter(filters[request.filter_index - 1]);
  }
  dialog.SetDefaultSuffix(request.default_suffix);
}

std::optional<QString> QtSignFileDialog::ChooseFile(
    QWidget* parent, const SignFileRequest& request) {
  SignFileOpenDialog dialog(parent);
  ConfigureFileDialog(dialog, request);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return QFileInfo(chosen.front()).absoluteFilePath();
}

}  // namespace tavrin
