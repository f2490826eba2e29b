/*
 * Runs the Linux shell on GTK. claim checks the display and registers the GtkApplication, falling
 * back to an InstanceLock when there is no session bus; run then builds the WebKit window and tray
 * and blocks in g_application_run. The view loads pages from a custom URI scheme: Impl::answer
 * turns each request into an AssetRequest for the AssetService, and the finished response is
 * handed back to WebKit on the main thread. Script messages from the page become window drags and
 * maximise toggles, using the last primary press the view recorded. After the main loop ends, run
 * stops and joins the asset workers, clears the App's hooks and closes the updater and the App.
 */
#include "shell/desktop.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <glob.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>

#include "app/startup_log.h"
#include "core/files.h"
#include "shell/asset_service.h"
#include "shell/instance_lock.h"
#include "shell/update_wiring.h"

namespace vorlane::shell {

namespace {

constexpr const char* kTitle = "沃岚";
// Default and minimum window sizes in pixels; the minimum is applied as a geometry hint.
constexpr int kWidth = 780, kHeight = 540;
constexpr int kMinWidth = 720, kMinHeight = 510;
constexpr const char* kTrayId = "vorlane";
constexpr const char* kTrayIconName = "vorlane-status";

// Runs the function on the main thread soon; never waits and never runs it in place.
void onMain(std::function<void()> fn) {
  // Boxed on the heap because GLib passes only a pointer; the destroy notify deletes it after the
  // idle source has run once, or if the source is removed before running.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Returns a pixbuf the caller must unref, or nullptr for empty or undecodable bytes. The extra
// reference is needed because the loader owns its pixbuf and is released at the end; close also
// runs on a failed write, so the loader is finished either way.
GdkPixbuf* pixbufFrom(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// An empty view stands for a file the built-in page tree lacks.
std::string_view pageFile(std::string_view path) {
  auto file = web::PageTree::builtIn().file(path);
  return file ? *file : std::string_view();
}

// WebKit's DMA-BUF renderer needs a GPU render node; without one (virtual machines, remote and
// virtual displays) the window stays blank. Must run before any other thread looks at the environment.
void chooseRenderer() {
  // A value already set, whatever it is, is left as it is.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  glob_t nodes{};
  bool usable = false;
  // One render node this user can both read and write is enough; a failed glob, as with no nodes
  // at all, counts as unusable.
  if (::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
    for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i)
      usable = ::access(nodes.gl_pathv[i], R_OK | W_OK) == 0;
  }
  ::globfree(&nodes);
  if (!usable) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

// All shell state, owned by Desktop. GTK and WebKit callbacks, the asset finishers and the App
// hooks all hold a raw pointer to it, so it must outlive the main loop.
struct Desktop::Impl {
  std::string data;
  GtkApplication* application = nullptr;
  std::unique_ptr<InstanceLock> lock;
  // Source id of the lock socket watch, or 0; removed in the destructor so the callback cannot
  // fire on a freed Impl.
  guint lockWatch = 0;

  std::shared_ptr<app::App> app;
  std::shared_ptr<updates::Controller> controller;
  bool development = false;
  // Set on the first activate, so the update controller starts once although later launches
  // activate again.
  bool started = false;
  // Set after the first successful action call in development mode, so the connection is logged
  // once.
  bool pageConnected = false;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<AssetService> assets;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  // The last primary button press in the web view, which a drag continues.
  guint pressButton = 1;
  // GDK_CURRENT_TIME until a press is seen; beginDrag hands both values to GTK.
  guint32 pressTime = GDK_CURRENT_TIME;

  ~Impl() {
    if (lockWatch) g_source_remove(lockWatch);
    if (application) g_object_unref(application);
  }

  // --- window ---

  void show() {
    // Does nothing before buildWindow. Showing, deiconifying and presenting together bring back a
    // window that was hidden or minimised.
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  // Unknown names are ignored; "close" only hides, as the delete handler does.
  void windowAction(const std::string& action) {
    if (!window) return;
    if (action == "close") {
      gtk_widget_hide(window);
    } else if (action == "maximize") {
      if (gtk_window_is_maximized(GTK_WINDOW(window)))
        gtk_window_unmaximize(GTK_WINDOW(window));
      else
        gtk_window_maximize(GTK_WINDOW(window));
    } else if (action == "minimize") {
      gtk_window_iconify(GTK_WINDOW(window));
    }
  }

  // Moves the window with the pointer, as long as the press that began it is still held (the page
  // reports the move a little after it happened).
  void beginDrag() {
    GdkWindow* surface = gtk_widget_get_window(window);
    GdkSeat* seat = surface ? gdk_display_get_default_seat(gdk_window_get_display(surface)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkModifierType mask{};
    // The page posts "drag" only after the pointer has moved a few pixels, so the button may
    // already be up; the mask checks that button 1 is still down.
    gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    gint x = 0, y = 0;
    // The move starts from the pointer's current root position, not from where the press happened.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(pressButton), x, y, pressTime);
  }

  // --- asset service ---

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    // Called by WebKit for each request to the registered scheme; data is the Impl passed in
    // buildWindow.
    static_cast<Impl*>(data)->answer(request);
  }

  void answer(WebKitURISchemeRequest* request) {
    AssetRequest in;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request); method && *method)
      in.method = method;
    splitURI(webkit_uri_scheme_request_get_uri(request), in.path, in.query);
    // The target carries no scheme, authority or fragment, e.g. "/a?b".
    in.target = in.query.empty() ? in.path : in.path + "?" + in.query;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) {
            static_cast<http::Headers*>(out)->add(name, value);
          },
          &in.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      // The body is already in memory on this side, so reading it here does not block.
      char buffer[16384];
      for (;;) {
        gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        // Room cannot underflow: the loop stops at the first chunk that does not fit. Example:
        // with 10 bytes of room and a 16384-byte read, 10 bytes are kept and bodyTruncated is set.
        // If a chunk fills the room exactly, the next non-empty read finds room 0 and marks the
        // truncation.
        std::size_t room = kMaxBodyBytes - in.body.size();
        in.body.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) {
          in.bodyTruncated = true;
          break;
        }
      }
      g_object_unref(body);
    }
    bool action = in.path == web::kActionPath;
    // Keeps the WebKit request alive until the finisher runs, which for an action call happens
    // later on the main thread; the finisher drops this reference.
    g_object_ref(request);
    assets->handle(std::move(in), [this, request, action](AssetResponse out) {
      // Only an action answer with status 200 counts as the page being connected.
      if (action && development && !pageConnected && out.status == 200) {
        pageConnected = true;
        app::logLine("界面已连接（开发模式）");
      }
      finish(request, out);
      g_object_unref(request);
    });
  }

  // Wraps the body in a memory stream of its exact length and copies every header into a new Soup
  // header set.
  static void finish(WebKitURISchemeRequest* request, const AssetResponse& out) {
    GBytes* bytes = g_bytes_new(out.body.data(), out.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(out.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(out.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : out.headers.entries()) {
      if (http::equalFold(name, "Content-Type")) {
        // WebKit takes the media type alone here; the charset stays in the header.
        webkit_uri_scheme_response_set_content_type(response, value.substr(0, value.find(';')).c_str());
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- building ---

  void buildWindow() {
    // Website data and cache live under the data directory's webkit folder.
    std::string webData = files::join(data, "webkit");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", files::join(webData, "data").c_str(), "base-cache-directory",
        files::join(webData, "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The handler gets this Impl with no destroy notify, so the Impl must outlive the context. The
    // scheme is also marked secure and CORS-enabled for the page's own fetches.
    webkit_web_context_register_uri_scheme(context, kScheme.data(), &Impl::onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name matches the handler the runtime script looks up in window.webkit.messageHandlers;
    // without this registration the script finds no channel and installs no listeners.
    std::string signal = "script-message-received::" + std::string(kMessageChannel);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel.data());

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer tools only in development mode; swipe navigation is off since the window shows a
    // single page.
    webkit_settings_set_enable_developer_extras(settings, development);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
    // Records primary presses for beginDrag; the handler returns FALSE, so the page still gets the
    // press.
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::onButtonPress), this);
    // A terminated web process is reloaded at once.
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessGone), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // The page draws its own title bar and window buttons.
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // A close from the window manager hides the window instead of destroying it.
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::onDelete), this);
    gtk_application_add_window(application, GTK_WINDOW(window));

    // The first load already goes through the scheme handler, so the asset service must exist
    // before this; run creates it just beforehand.
    webkit_web_view_load_uri(view, kStartURL.data());
    gtk_widget_show_all(window);
  }

  // The tray icon is written out from the built-in page file because the indicator takes an icon
  // name and a theme path, not bytes. If the file is missing or cannot be written, the indicator
  // gets an empty icon name and no theme path.
  void buildTray() {
    std::string iconDir = files::join(data, "icons");
    std::string_view icon = pageFile("assets/status-template.png");
    bool haveIcon =
        !icon.empty() && files::atomicWrite(files::join(iconDir, std::string(kTrayIconName) + ".png"), icon);
    indicator =
        app_indicator_new(kTrayId, haveIcon ? kTrayIconName : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (haveIcon) app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
    app_indicator_set_title(indicator, kTitle);

    menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("打开沃岚");
    // Both items hold this Impl with no destroy notify. Quit ends g_application_run, which leads
    // to the shutdown hook and the rest of run.
    g_signal_connect_swapped(open, "activate", G_CALLBACK(+[](Impl* self) { self->show(); }), this);
    GtkWidget* quit = gtk_menu_item_new_with_label("退出沃岚");
    g_signal_connect_swapped(
        quit, "activate",
        G_CALLBACK(+[](Impl* self) { g_application_quit(G_APPLICATION(self->application)); }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Tray hosts open the menu on a click; the secondary click shows the window directly.
    app_indicator_set_secondary_activate_target(indicator, open);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // --- signals ---

  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Closing only hides: the gateway keeps serving the tools until the user quits from the tray.
    gtk_widget_hide(widget);
    // TRUE stops the default handler, which would destroy the window.
    return TRUE;
  }

  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only single primary presses are recorded; double and triple presses arrive as other event
    // types and are left out.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
      self->pressButton = event->button;
      self->pressTime = event->time;
    }
    return FALSE;
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Non-string messages are ignored, as is any string other than "drag" and "maximize".
    if (!value || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (message == "drag")
      self->beginDrag();
    else if (message == "maximize")
      self->windowAction("maximize");
  }

  // The window shows the page and nothing else: navigations away from it and new windows are refused.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    // New windows are always refused; decision types other than navigation, such as responses, get
    // WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (target.substr(0, kStartURL.size()) == kStartURL) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
  }

  // Runs on the first start and again whenever another launch activates this instance. The window
  // is shown each time, but the controller starts only once, and only outside development mode,
  // where it exists.
  static void onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->show();
    // The application's "started": the update schedule begins once the window is up.
    if (!self->started && self->controller) self->controller->Start();
    self->started = true;
  }

  // The updater goes first, so no update step starts against an App that is closing.
  void shutdownHook() {
    if (controller) controller->Close();
    // Runs from the shutdown signal and again at the end of run, so both Close calls can come
    // twice.
    if (app) app->Close();
  }

  // Opens a web address with GTK's launcher on the main thread; waits for it when called elsewhere.
  Status openURL(const std::string& url) {
    auto launch = [this, url]() -> Status {
      GError* error = nullptr;
      GtkWindow* parent = window && gtk_widget_get_visible(window) ? GTK_WINDOW(window) : nullptr;
      if (gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) return {};
      std::string message = error ? error->message : "failed";
      if (error) g_error_free(error);
      return unexpected(plainError("open " + url + ": " + message));
    };
    // On the main thread the launcher runs in place; waiting there would block the very loop that
    // has to run it.
    if (g_main_context_is_owner(g_main_context_default())) return launch();
    // Shared, so a launch that finishes after the 15-second timeout still has a promise to set.
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> result = done->get_future();
    onMain([launch, done] { done->set_value(launch()); });
    if (result.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
      return unexpected(plainError("open " + url + ": no answer"));
    return result.get();
  }
};

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Desktop::~Desktop() = default;

Result<std::unique_ptr<Desktop>> Desktop::claim(const std::string& data) {
  // Runs first, before gtk_init_check and any other thread, as its setenv requires.
  chooseRenderer();
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(plainError("无法打开图形界面（没有可用的显示）"));

  auto impl = std::make_unique<Impl>();
  impl->data = data;
  impl->application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl->application, "activate", G_CALLBACK(&Impl::onActivate), impl.get());
  g_signal_connect_swapped(impl->application, "shutdown",
                           G_CALLBACK(+[](Impl* self) { self->shutdownHook(); }), impl.get());

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl->application), nullptr, &error)) {
    // The name could not be taken; the lock file below still keeps this a single instance.
    if (error) g_error_free(error);
  }
  // When another process holds the application id, running here forwards an activate to it and
  // returns; this process then gets nullptr.
  if (g_application_get_is_remote(G_APPLICATION(impl->application))) {
    // Running it as the remote instance sends the activation, which shows the first window.
    g_application_run(G_APPLICATION(impl->application), 0, nullptr);
    return std::unique_ptr<Desktop>();
  }
  if (!g_application_get_dbus_connection(G_APPLICATION(impl->application))) {
    // Without a session bus every start would be the primary instance.
    VORLANE_TRY(auto lock, InstanceLock::acquire(data));
    // nullptr means another process holds the lock file and has been asked to show its window.
    if (!lock) return std::unique_ptr<Desktop>();
    impl->lock = std::move(lock);
  }
  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

int Desktop::run(const std::shared_ptr<app::App>& app, const web::PageHandler& pages, bool development) {
  Impl& d = *impl_;
  d.app = app;
  d.development = development;

  g_set_application_name(kTitle);
  if (GdkPixbuf* icon = pixbufFrom(pageFile("assets/application-icon.png"))) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // Without a controller in development mode, onActivate and shutdownHook skip the updater.
  if (!development) d.controller = setUpUpdates(*app);

  // Finishers are dispatched through onMain; the service must exist before buildWindow starts the
  // first load.
  d.assets = std::make_unique<AssetService>(http::Handler(pages), onMain);
  d.buildWindow();

  Impl* self = &d;
  // Window is always posted to the main loop without waiting; OpenURL waits for the launch when
  // called off the main thread.
  app->Window = [self](const std::string& action) { onMain([self, action] { self->windowAction(action); }); };
  app->OpenURL = [self](const std::string& url) { return self->openURL(url); };

  d.buildTray();

  // Watched only when this instance holds the lock file and listens; each readable event drains
  // the waiting connections and shows the window if any arrived.
  if (d.lock && d.lock->listenFd() >= 0) {
    d.lockWatch = g_unix_fd_add(
        d.lock->listenFd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          if (impl->lock->takeRequests()) impl->show();
          return G_SOURCE_CONTINUE;
        },
        self);
  }
  // A terminated process shuts down like a quit from the tray.
  for (int signal : {SIGTERM, SIGINT}) {
    // Both signals quit the application the same way the tray's quit item does; the sources stay
    // installed.
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          g_application_quit(G_APPLICATION(static_cast<Impl*>(data)->application));
          return G_SOURCE_CONTINUE;
        },
        self);
  }

  // Blocks until quit; activate runs inside, showing the window and starting updates.
  int status = g_application_run(G_APPLICATION(d.application), 0, nullptr);
  if (status != 0) app::logLine("沃岚未能运行：退出状态 " + std::to_string(status));

  // Action calls still running end quickly now that the App is closed; their answers are dropped.
  d.assets->stop();
  d.assets->join();
  // Cleared before the App closes, so no later call reaches this Impl through the hooks.
  app->Window = nullptr;
  app->OpenURL = nullptr;
  d.shutdownHook();
  return status;
}

}  // namespace vorlane::shell
