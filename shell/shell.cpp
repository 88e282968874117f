#include "shell/shell.hpp"

#include "shell/shell_parts.hpp"

#include "shell/bulk_road.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace qv::shell {

namespace {
void end_preload();
}

namespace detail {

int Shell::run(bool automation) {
  automation_ = automation;
  state_path_ = window_state_path(config_.identifier);
  saved_ = load_window_states(state_path_);
  mark("states-read");

  // The web view's own storage (local storage, IndexedDB) persists in the per-user folders.
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  std::string data_dir = std::string(data_home) + "/" + config_.identifier;
  std::string cache_dir = std::string(cache_home) + "/" + config_.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  mark("data-manager");
  ctx_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  mark("context-created");
  // Large bytes between the page and the back end (calls.cpp, the bulk road).
  std::string module = bulk_module_folder(g_get_user_runtime_dir(), config_.identifier);
  if (!module.empty()) webkit_web_context_set_web_extensions_directory(ctx_, module.c_str());

  webkit_web_context_register_uri_scheme(ctx_, kScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx_, kAssetScheme, on_asset_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);

  if (automation) {
    webkit_web_context_set_automation_allowed(ctx_, TRUE);
    g_signal_connect(ctx_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  auto quit = [](gpointer self) -> gboolean {
    auto* s = static_cast<Shell*>(self);
    for (auto& [id, w] : s->windows_) s->record_state(*w);
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, this);
  g_unix_signal_add(SIGINT, quit, this);

  // Ready: the configured windows, in order. Under automation the driver asks for them.
  if (!automation) {
    for (const auto& wc : config_.windows) {
      if (!wc.create) continue;
      auto w = create_window(wc.label, false);
      if (!w) {
        std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
        return 1;
      }
    }
  }
  end_preload();
  // The set-up hook reports no failure of its own; its failures never stop start-up.
  if (opts_.setup) opts_.setup();
  gtk_main();
  save_states();
  return 0;
}

}  // namespace detail

using detail::Shell;

namespace {

// Without a GPU the window shows the web process's frames as plain pictures and this process
// draws nothing through GL, yet WebKit makes an EGL display here while it starts the web
// process, and that loads the software GL and libLLVM into this process: about 70 MiB of its
// memory and part of the start. So the EGL loader is brought up first with no vendor library
// to choose from; WebKit's display then fails, which this process goes on without. The
// variable is put back at once: the web process, which draws with its own EGL display, is
// started later and gets the environment as it was.
void start_egl_without_vendors() {
  static const char kVar[] = "__EGL_VENDOR_LIBRARY_FILENAMES";
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
  if (!query) return;
  const char* was = std::getenv(kVar);
  std::string old = was ? was : "";
  g_setenv(kVar, "/nonexistent/quorvantile-no-egl-vendor.json", TRUE);
  // EGL_NO_DISPLAY, EGL_EXTENSIONS: the first call of the loader reads its vendor list.
  query(nullptr, 0x3055);
  if (was) g_setenv(kVar, old.c_str(), TRUE);
  else g_unsetenv(kVar);
  // libEGL stays loaded: unloading it would make the next user read the list again.
}

// WebKit's two processes load some 170 libraries each, and every symbol look-up before their
// main walks those in load order until one defines the symbol, as in this process (where the
// executable names the libraries bound to most first: shell/CMakeLists.txt). Named in
// LD_PRELOAD while WebKit starts its processes, the same libraries come first there too: about
// 20 ms less before the web process's main, every binding the same (shell_link_order). Only
// WebKit's own libraries are named, so nothing more is loaded; only in a plain start, where
// this process makes its windows itself at once, and never over a value the user set. It is
// taken out again once the windows are made, and the web process's module takes it out of
// that process's environment at once (the network process starts no programs): no program
// started later inherits it.
bool preloading = false;

void end_preload() {
  if (!preloading) return;
  preloading = false;
  g_unsetenv("LD_PRELOAD");
}

void preload_for_webkit(bool automation) {
  if (automation || !*QV_WEBKIT_PRELOAD || g_getenv("LD_PRELOAD")) return;
  g_setenv("LD_PRELOAD", QV_WEBKIT_PRELOAD, TRUE);
  preloading = true;
}

struct ConfigThread {
  std::function<ui::AppConfig()> build;
  ui::AppConfig result;
  std::string failure;
};

void* build_config_thread(void* p) {
  pthread_setname_np(pthread_self(), "app-context");
  auto* t = static_cast<ConfigThread*>(p);
  try {
    t->result = t->build();
  } catch (const std::exception& e) {
    t->failure = e.what();
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  start_marks();
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  auto key = make_launch_key();
  if (!key) {
    std::fprintf(stderr, "Quorvantile: the system's random source failed\n");
    return 1;
  }
  auto st = std::make_shared<AppState>();

  // The configuration is built on a thread of its own with an 8 MiB stack.
  ConfigThread ct{options.build_config, {}, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(&th, &attr, build_config_thread, &ct);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 1;
  }
  pthread_join(th, nullptr);
  if (!ct.failure.empty() || ct.result.windows.empty()) {
    std::fprintf(stderr, "Quorvantile: the application configuration could not be built%s%s\n",
                 ct.failure.empty() ? "" : ": ", ct.failure.c_str());
    return 1;
  }

  mark("config-built");
  // Without a GPU the page is painted without GL (windows.cpp), so nothing needs GL set up:
  // GDK's probe of GLX visuals and WebKit's DMA-BUF renderer would each load the software GL
  // (libLLVM, 40 MiB) before the first frame. A value the user set is kept.
  if (!detail::gpu_available()) {
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    start_egl_without_vendors();
  }
  preload_for_webkit(automation);
  g_set_prgname("quorvantile");
  g_set_application_name(ct.result.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Quorvantile: cannot open the display\n");
    return 1;
  }
  mark("gtk-ready");
  static Shell* shell = new Shell(std::move(ct.result), std::move(options), std::move(*key), std::move(st));
  int status = shell->run(automation);
  print_marks();
  return status;
}

}  // namespace qv::shell
