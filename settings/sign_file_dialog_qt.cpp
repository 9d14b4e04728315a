/*
 * Turns a pipe-separated filter request into a configured QFileDialog and runs it modally.
 * ChooseFile passes the request to ConfigureFileDialog, which gets its name filters from
 * QtNameFilters, and then returns the picked file as an absolute path, or nullopt when nothing was
 * picked.
 */
#include "settings/sign_file_dialog_qt.h"

#include <QFileDialog>
#include <QFileInfo>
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
  // The filter of SignatureFileRequest splits into five fields, the last one empty: i takes 0 and
  // 2, and at 4 the test 5 < 5 ends the loop.
  for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
    QString description = fields[i].trimmed();
    QStringList patterns =
        fields[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (description.isEmpty() || patterns.isEmpty()) continue;
    for (QString& pattern : patterns) {
      pattern = pattern.trimmed();
      if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    }
    // Qt matches what stands in the last parentheses, so a description's own
    // "(*.*)" gives way to the pattern list.
    static const QRegularExpression kOwnPattern(
        QStringLiteral("\\s*\\([^()]*\\)$"));
    // "data file (*.txt)" shrinks to "data file" here, so the pattern list appended next does not
    // appear twice.
    description.remove(kOwnPattern);
    filters << description + QStringLiteral(" (") +
                   patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

void ConfigureFileDialog(QFileDialog& dialog, const SignFileRequest& request) {
  dialog.setWindowTitle(request.title);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  const QStringList filters = QtNameFilters(request.filter);
  dialog.setNameFilters(filters);
  // The index counts the filters that were kept, so a pair skipped by QtNameFilters moves later
  // ones down by one. An index outside the list selects nothing here.
  if (request.filter_index >= 1 && request.filter_index <= filters.size()) {
    dialog.selectNameFilter(filters[request.filter_index - 1]);
  }
  dialog.setDefaultSuffix(request.default_suffix);
}

std::optional<QString> QtSignFileDialog::ChooseFile(
    QWidget* parent, const SignFileRequest& request) {
  QFileDialog dialog(parent);
  ConfigureFileDialog(dialog, request);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return QFileInfo(chosen.front()).absoluteFilePath();
}

}  // namespace tavrin
