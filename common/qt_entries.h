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
#define TAVRIN_QT_ABI_VERSION 3

// The one symbol the library exports: a function returning its table.
#define TAVRIN_QT_ENTRIES_SYMBOL "tavrin_qt_entries"

// How run_settings_window ended; the program maps it to an exit status.
#define TAVRIN_QT_WINDOW_CLOSED 0
#define TAVRIN_QT_WINDOW_NOT_SAVED 1
#define TAVRIN_QT_WINDOW_NO_DISPLAY 2

// Receives the settings window's values when it was left. The text is UTF-8
// and valid only during the call.
typedef void (*TavrinStoreWindowValues)(void* context, const char* sign_text,
                                        size_t sign_length, int16_t sign_flag,
                                        int16_t each_flag);

typedef struct TavrinQtEntries {
  uint32_t abi_version;  // TAVRIN_QT_ABI_VERSION of the library
  uint32_t size;         // sizeof(TavrinQtEntries) in the library

  // Shows the settings window with the values given (the text as stored,
  // each flag non-zero for on, label2 the caption naming the mail system)
  // until Exit or a close saves them to settings_path (NUL-terminated), then
  // passes the values left in the window to store and returns
  // TAVRIN_QT_WINDOW_CLOSED. A save that failed was reported in a box and
  // returns TAVRIN_QT_WINDOW_NOT_SAVED without calling store. With no
  // display to be had, writes one Japanese line to standard error, returns
  // TAVRIN_QT_WINDOW_NO_DISPLAY and never calls store.
  int (*run_settings_window)(const char* sign_text, size_t sign_length,
                             int16_t sign_flag, int16_t each_flag,
                             const char* label2, size_t label2_length,
                             const char* settings_path,
                             TavrinStoreWindowValues store, void* context);

  // Shows text, with detail as its informative text when not empty, in the
  // modal critical message box titled "Tavrin" and waits for OK. With no
  // visible display, writes them to standard error as the standard error
  // reporter does.
  void (*report_error)(const char* text, size_t text_length, const char* detail,
                       size_t detail_length);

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
