// The Qt settings window bound to a frmMain: its controls, the browse dialog
// and saving on leaving. Qt only; not for core code.
#ifndef TAVRIN_WINDOW_SETTINGS_WINDOW_QT_H_
#define TAVRIN_WINDOW_SETTINGS_WINDOW_QT_H_

#include <QDialog>
#include <QSize>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/ini_file.h"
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
// names (chkSign, Label3_0, Line1_1...). The form's size is that of its
// inside, as designed, grown where the face its text is set in needs more
// room; the window manager's frame goes around it. Its colours are the
// design's whole palette, whatever the theme.
//
// Leaving it by Exit or by any close request saves txtSign, chkSign and
// chkEach with SaveSettings to the settings path; when another save holds
// the lock, it is waited for on a thread of its own, the window showing
// that it is busy meanwhile. A save that fails is reported (ReportError)
// and the window stays, so the cause can be mended and Exit pressed again;
// a close request after a failed save tries once more and leaves even when
// that fails too. Then it hides (ending exec).
class SettingsWindow : public QDialog {
  Q_OBJECT

 public:
  // Takes form's values. dialog is not owned and must outlive the window.
  SettingsWindow(const frmMain& form, std::string settings_path,
                 SignFileDialog* dialog, QWidget* parent = nullptr);
  ~SettingsWindow() override;

  // The signature path to store: the bytes it was loaded with while the text
  // shown is unchanged (a path stored in Shift_JIS keeps naming its file),
  // else the text as typed, in UTF-8.
  std::string SignText() const;
  // Each box 1 when checked, else 0.
  int16_t SignFlag() const;
  int16_t EachFlag() const;
  // Whether leaving the window saved the settings (false before leaving).
  bool Saved() const { return saved_ok_; }
  // Whether a save is under way.
  bool Saving() const { return worker_.joinable(); }

  // The form's inside in device-independent pixels: the designed size from
  // its twips, grown where the text needs it.
  QSize ClientSize() const { return client_size_; }

  // Leaves as a close request does, for the end of the session (SIGTERM):
  // any box or dialog over the window is closed, and a save that fails is
  // told on standard error instead of in a box, since nobody may be there
  // to press OK.
  void LeaveQuietly();

  // Saves now, on this thread, and returns how it went: for a window whose
  // display is gone, which cannot wait for events. A save under way is
  // waited for and its result taken.
  ProfileWriteStatus SaveNow();

  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The children, in the form's order (the order they stack in).
  void BuildControls(const frmMain& form);
  void BuildHeading(const frmMain& form);
  void BuildSignatureFrame();
  void BuildButtons();
  void ConnectControls();
  void DescribeControls();
  // Grows the designed layout where the text needs it (FormLayout).
  void FitToText();
  void Browse();
  void StartSave(int result);
  void TakeWorkerResult();
  void FinishSave(const ProfileWriteStatus& status);
  void ShowBusy(bool busy);
  void Leave(int result, bool saved);
  int X(int twips) const { return TwipsToPixels(twips, dpi_x_); }
  int Y(int twips) const { return TwipsToPixels(twips, dpi_y_); }

  std::string settings_path_;
  SignFileDialog* dialog_;
  double dpi_x_;
  double dpi_y_;
  QSize client_size_;
  std::string loaded_sign_bytes_;
  QString loaded_sign_text_;
  bool left_ = false;
  bool saved_ok_ = false;
  bool failed_before_ = false;
  bool quiet_ = false;
  bool reporting_ = false;
  int leave_result_ = 0;
  std::thread worker_;
  std::mutex worker_mutex_;
  std::optional<ProfileWriteStatus> worker_status_;
  bool busy_shown_ = false;
  QCheckBox* chkSign_ = nullptr;
  QCheckBox* chkEach_ = nullptr;
  QLineEdit* txtSign_ = nullptr;
  QPushButton* btnRef_ = nullptr;
  QPushButton* btnExit_ = nullptr;
};

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_SETTINGS_WINDOW_QT_H_
