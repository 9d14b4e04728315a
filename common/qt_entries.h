// The C interface between the program and its window library,
// libtavrin-qt.so, which the program loads with dlopen only when it shows the
// settings window or a message box. Only C types cross it, so the program
// itself links no Qt, and neither side depends on the other's C++ types,
// allocator or exceptions.
#ifndef TAVRIN_COMMON_QT_ENTRIES_H_
#define TAVRIN_COMMON_QT_ENTRIES_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever a member of TavrinQtEntries changes its meaning; a library
// that reports another version is not used.
#define TAVRIN_QT_ABI_VERSION 4

// The one symbol the library exports: a function returning its table.
#define TAVRIN_QT_ENTRIES_SYMBOL "tavrin_qt_entries"

// How run_settings_window ended; the program maps it to an exit status.
#define TAVRIN_QT_WINDOW_CLOSED 0
#define TAVRIN_QT_WINDOW_NOT_SAVED 1
#define TAVRIN_QT_WINDOW_NO_DISPLAY 2
// Only passed to TavrinWindowExitStatus: the display went away while the
// window was shown, after its values were saved.
#define TAVRIN_QT_WINDOW_DISPLAY_LOST 3

// How ask_logon ended.
#define TAVRIN_QT_LOGON_ENTERED 0
#define TAVRIN_QT_LOGON_CANCELLED 1
#define TAVRIN_QT_LOGON_NO_DISPLAY 2

// Receives the password typed into the logon box (UTF-8, not
// NUL-terminated) and whether "パスワードを保存する" was ticked (non-zero).
// The bytes are valid only during the call: the library wipes them after
// it, so the receiver copies them into memory of its own.
typedef void (*TavrinStoreLogonPassword)(void* context, const char* password,
                                         size_t password_length, int save);

// Receives the settings window's values when it was left. The text is UTF-8
// and valid only during the call.
typedef void (*TavrinStoreWindowValues)(void* context, const char* sign_text,
                                        size_t sign_length, int16_t sign_flag,
                                        int16_t each_flag);

// Returns the exit status the program ends with after a window that ended
// with window_result (a TAVRIN_QT_WINDOW_* value). Called only when the
// library has to end the process itself (its display went away), right
// before it does.
typedef int (*TavrinWindowExitStatus)(void* context, int window_result);

typedef struct TavrinQtEntries {
  uint32_t abi_version;  // TAVRIN_QT_ABI_VERSION of the library
  uint32_t size;         // sizeof(TavrinQtEntries) in the library

  // Shows the settings window with the values given (the text as stored,
  // each flag non-zero for on, label2 the caption naming the mail system)
  // until Exit, a close or SIGTERM saves them to settings_path
  // (NUL-terminated), then passes the values left in the window to store
  // and returns TAVRIN_QT_WINDOW_CLOSED. A save that fails is reported in a
  // box and the window stays; when it is left without saving (a close after
  // a failed save, or SIGTERM with a failing save), returns
  // TAVRIN_QT_WINDOW_NOT_SAVED without calling store. With no display to
  // be had, or when the window fails inside, writes one Japanese line
  // saying which to standard error, returns
  // TAVRIN_QT_WINDOW_NO_DISPLAY and never calls store. When the display
  // goes away while the window is shown, saves the values, writes a
  // Japanese line to standard error and ends the process with
  // exit_status(context, TAVRIN_QT_WINDOW_DISPLAY_LOST), or with
  // TAVRIN_QT_WINDOW_NOT_SAVED when that save failed.
  int (*run_settings_window)(const char* sign_text, size_t sign_length,
                             int16_t sign_flag, int16_t each_flag,
                             const char* label2, size_t label2_length,
                             const char* settings_path,
                             TavrinStoreWindowValues store,
                             TavrinWindowExitStatus exit_status, void* context);

  // Shows text, with detail as its informative text when not empty, in the
  // modal critical message box titled "Tavrin" and waits for OK. With no
  // visible display, writes them to standard error as the standard error
  // reporter does.
  void (*report_error)(const char* text, size_t text_length, const char* detail,
                       size_t detail_length);

  // Shows the modal logon box for user on server (UTF-8), with reason (the
  // server's refusal of the last password) when not empty, and
  // "パスワードを保存する" offered when can_save is non-zero, until OK or
  // cancel. OK passes the password to store and returns
  // TAVRIN_QT_LOGON_ENTERED; cancel returns TAVRIN_QT_LOGON_CANCELLED
  // without calling it. With no visible display, returns
  // TAVRIN_QT_LOGON_NO_DISPLAY at once and shows nothing.
  int (*ask_logon)(const char* server, size_t server_length, const char* user,
                   size_t user_length, const char* reason, size_t reason_length,
                   int can_save, TavrinStoreLogonPassword store, void* context);
  // Shows text and detail as report_error does, in a modal box with the
  // information icon (mail left waiting, told after the send), and waits
  // for OK. With no visible display it shows nothing: the program has
  // written the text to standard error already.
  void (*report_info)(const char* text, size_t text_length, const char* detail,
                      size_t detail_length);
} TavrinQtEntries;

typedef const TavrinQtEntries* (*TavrinQtEntriesFunction)(void);

#ifdef __cplusplus
}
#endif

#endif  // TAVRIN_COMMON_QT_ENTRIES_H_
