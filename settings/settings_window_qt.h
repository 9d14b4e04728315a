// The Qt settings window bound to a frmMain: its controls, the browse dialog
// and saving on leaving. Qt only; not for core code.
#ifndef TAVRIN_SETTINGS_SETTINGS_WINDOW_QT_H_
#define TAVRIN_SETTINGS_SETTINGS_WINDOW_QT_H_

#include <QDialog>
#include <QSize>
#include <cstdint>
#include <string>

#include "settings/frm_main.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tavrin {

class SignFileDialog;

// Pixels for a length in twips (1440 to the inch) at dpi dots per inch,
// rounded to the nearest pixel: 15 twips a pixel at 96.
int TwipsToPixels(int twips, double dpi);

// The window. Its children carry the control names of the form as object
// names (chkSign, Label3_0, Line1_1...). Leaving it by Exit or by any close
// request saves txtSign, chkSign and chkEach once with SaveSettings to the
// settings path, then hides it (ending exec).
class SettingsWindow : public QDialog {
  Q_OBJECT

 public:
  // Takes form's values. dialog is not owned and must outlive the window.
  SettingsWindow(const frmMain& form, std::string settings_path,
                 SignFileDialog* dialog, QWidget* parent = nullptr);

  // The values shown now: the text as typed, each box 1 when checked else 0.
  std::string SignText() const;
  int16_t SignFlag() const;
  int16_t EachFlag() const;

  // The window's outer size (frame included) from the form, in pixels.
  QSize OuterSize() const { return outer_size_; }

  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void BuildControls();
  void Browse();
  void FitOuterSize();
  int X(int twips) const { return TwipsToPixels(twips, dpi_x_); }
  int Y(int twips) const { return TwipsToPixels(twips, dpi_y_); }

  std::string settings_path_;
  SignFileDialog* dialog_;
  double dpi_x_;
  double dpi_y_;
  QSize outer_size_;
  bool frame_fitted_ = false;
  bool saved_ = false;
  QCheckBox* chkSign_ = nullptr;
  QCheckBox* chkEach_ = nullptr;
  QLineEdit* txtSign_ = nullptr;
  QPushButton* btnRef_ = nullptr;
  QPushButton* btnExit_ = nullptr;
};

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_WINDOW_QT_H_
