// Native file dialogs. They are asked for from the runtime's blocking pool;
// the dialog itself lives on the UI thread, which keeps running meanwhile.
#include <future>

#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

using Answer = Result<std::optional<std::string>>;

// Everything the UI-thread task needs to build one chooser. It is moved into the posted lambda, so
// it outlives the caller's frame. file_name is applied only for save dialogs.
struct ChooserRequest {
  GtkFileChooserAction action;
  std::string title;
  std::optional<std::string> file_name;
  std::optional<std::string> start_folder;
};

// Shared by the waiting caller, the posted task and the response handler. The task fills chooser;
// the handler sets answer and then unrefs chooser.
struct OpenChooser {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<Answer> answer;
};

// Copies the shared state out of the heap-allocated shared_ptr passed as signal data, then frees
// that heap copy. Any response other than accept, or an accept with no local filename, answers
// with an empty optional.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<OpenChooser>*>(data);
  auto open = *holder;
  delete holder;
  std::optional<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      picked = name;
      g_free(name);
    }
  }
  // The answer is set before the dialog is torn down, which releases the thread blocked in
  // run_chooser.
  open->answer.set_value(picked);
  gtk_native_dialog_destroy(dialog);
  g_object_unref(open->chooser);
}

Answer run_chooser(GtkBackend& backend, ChooserRequest request) {
  // Refused on the UI thread: the wait below would block the very loop that must show the dialog
  // and deliver its response.
  if (backend.is_ui_thread()) return fail("a file dialog cannot wait on the UI thread");
  // Dropped unanswered when the loop ends first: the future then breaks.
  auto open = std::make_shared<OpenChooser>();
  auto future = open->answer.get_future();
  backend.post([&backend, open, request = std::move(request)] {
    const char* accept = request.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Select";
    open->chooser = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                backend.dialog_parent(), request.action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->chooser);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->chooser), TRUE);
    // The signal data is a new heap copy of the shared_ptr. It keeps OpenChooser alive after this
    // task returns, until on_response deletes it.
    g_signal_connect(open->chooser, "response", G_CALLBACK(on_response), new std::shared_ptr<OpenChooser>(open));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
  });
  try {
    // Blocks until on_response sets the answer. If OpenChooser is destroyed unanswered, the broken
    // promise surfaces here as future_error.
    return future.get();
  } catch (const std::future_error&) {
    return fail("the dialog was closed with the application");
  }
}

}  // namespace

Result<std::optional<std::string>> GtkBackend::pick_folder(const FolderDialog& dialog) {
  // A missing title becomes empty, and the posted task turns an empty title into no title at all.
  return run_chooser(*this, ChooserRequest{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog.title.value_or(""),
                                           std::nullopt, dialog.start_folder});
}

Result<std::optional<std::string>> GtkBackend::save_file(const SaveDialog& dialog) {
  return run_chooser(*this,
                     ChooserRequest{GTK_FILE_CHOOSER_ACTION_SAVE, dialog.title, dialog.file_name, dialog.start_folder});
}

}  // namespace keltrove::framework::gtk
