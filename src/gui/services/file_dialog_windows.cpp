// The dialogs through IFileSaveDialog and IFileOpenDialog, each on a worker thread with its
// own COM apartment.
#ifdef _WIN32

#include <windows.h>

#include <fmt/format.h>
#include <objbase.h>
#include <shobjidl.h>

#include "gui/services/file_dialog.hpp"

namespace vovere::gui {

namespace {

// Converts UTF-8 to UTF-16 in two calls, the first for the length and the second to fill the
// buffer. The size is passed explicitly, so the view needs no terminator and n counts none.
std::wstring widen(std::string_view text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text leaves early.
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// UTF-8 of a path; nullopt when it holds UTF-16 that has no UTF-8 form (a lone surrogate).
std::optional<std::string> narrow_strict(const wchar_t* text) {
  // A length of -1 reads up to the terminator and counts it: "abc" gives 4, and the resize at the
  // end brings that back to 3.
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), n, nullptr,
                          nullptr) <= 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

std::string hresult_text(std::string_view step, HRESULT hr) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a buffer of its own in text, hence the
  // cast of the pointer's address and the LocalFree after copying.
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string reason = text ? text : fmt::format("error 0x{:08x}", static_cast<unsigned long>(hr));
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return fmt::format("{}: {}", step, reason);
}

// Releases the interface at scope end, which covers every early return in show_dialog.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
};

FileDialogAnswer show_dialog(DialogMode mode, const std::string& suggested_name) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(init)) return FileDialogAnswer::failed(hresult_text("CoInitializeEx", init));
  // Built only after CoInitializeEx succeeds, since a failed call must not be paired with
  // CoUninitialize. It is declared before the interface pointers so that it is destroyed after
  // them, and they are released while COM is still up.
  struct Apartment {
    ~Apartment() { CoUninitialize(); }
  } apartment;

  ComPtr<IFileDialog> dialog;
  HRESULT hr = E_FAIL;
  if (mode == DialogMode::Save) {
    // IID_PPV_ARGS derives the interface id from the pointer's type, so each branch needs its own
    // typed pointer before storing it as the shared base.
    IFileSaveDialog* save = nullptr;
    hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&save));
    dialog.p = save;
  } else {
    IFileOpenDialog* open = nullptr;
    hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&open));
    dialog.p = open;
  }
  if (FAILED(hr) || !dialog.p)
    return FileDialogAnswer::failed(hresult_text("CoCreateInstance", hr));

  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog.p->GetOptions(&options))) {
    // Limits the choice to file system items, which the SIGDN_FILESYSPATH request below depends
    // on. The flag is added to the options just read, so the dialog's defaults stay.
    options |= FOS_FORCEFILESYSTEM;
    if (mode == DialogMode::Save) options |= FOS_OVERWRITEPROMPT;
    dialog.p->SetOptions(options);
  }
  if (mode == DialogMode::Save) dialog.p->SetFileName(widen(suggested_name).c_str());

  hr = dialog.p->Show(nullptr);
  // A cancel arrives as a failing HRESULT, so it must be tested before FAILED.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return FileDialogAnswer::cancelled();
  if (FAILED(hr)) return FileDialogAnswer::failed(hresult_text("file dialog", hr));

  ComPtr<IShellItem> item;
  hr = dialog.p->GetResult(&item.p);
  if (FAILED(hr) || !item.p)
    return FileDialogAnswer::failed(hresult_text("file dialog result", hr));
  PWSTR path = nullptr;
  hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr) || !path) return FileDialogAnswer::failed(hresult_text("file dialog path", hr));
  auto text = narrow_strict(path);
  // The caller owns this string; freeing it here, once text holds a copy, covers all the returns
  // below.
  CoTaskMemFree(path);
  if (!text) return FileDialogAnswer::failed(std::string(kPathNotUtf8));
  if (text->empty()) return FileDialogAnswer::cancelled();
  return FileDialogAnswer::chosen(std::move(*text));
}

}  // namespace

PendingFileDialog SystemFileDialog::save(std::string suggested_name) {
  return ask_on_worker(
      [name = std::move(suggested_name)] { return show_dialog(DialogMode::Save, name); });
}

PendingFileDialog SystemFileDialog::open() {
  return ask_on_worker([] { return show_dialog(DialogMode::Open, {}); });
}

}  // namespace vovere::gui

#endif  // _WIN32
