// The host's page API: defines window.__HOST__ over the page bridge window.__HOST_IPC__
// (invoke(command, args) -> Promise; receive(message) called by the host for channel
// messages and page events). Runs before the page's own scripts; running it twice keeps the
// first global.
(function () {
  'use strict';
  if (typeof window === 'undefined' || window.__HOST__) return;

  var bridge = window.__HOST_IPC__;
  var mockHandler = null;

  function report(error) {
    if (typeof console !== 'undefined' && console.error) console.error(error);
  }

  // Arguments travel as JSON: a Channel becomes its reference text through toJSON.
  function toWire(args) {
    if (args === undefined || args === null) return {};
    return JSON.parse(JSON.stringify(args));
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('command must be a string');
    var wire;
    try {
      wire = toWire(args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (mockHandler) {
      var handler = mockHandler;
      return new Promise(function (resolve) { resolve(handler(cmd, wire)); });
    }
    if (!bridge || typeof bridge.invoke !== 'function')
      return Promise.reject('the host bridge is not available');
    return bridge.invoke(cmd, wire);
  }

  // IPC channels: the page creates one and passes it as a command argument; the host sends
  // messages to it as {"kind": "channel", "id": id, "message": ...}.
  var channels = new Map();
  var nextChannelId = 1;

  function Channel(onmessage) {
    this.id = nextChannelId++;
    this.__onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Object.defineProperty(Channel.prototype, 'onmessage', {
    get: function () { return this.__onmessage; },
    set: function (handler) { this.__onmessage = handler; }
  });
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  // A host object the page holds by id (an image, a menu, ...). close() drops it on the host;
  // the id means nothing afterwards.
  function Resource(rid) { this.rid = rid; }
  Resource.prototype.close = function () {
    return invoke('plugin:resources|close', { rid: this.rid });
  };

  // Page events: {"kind": "event", "event": name, "payload": ...} goes to every listener of
  // that name registered in this page.
  var listeners = new Map();
  var nextListenerId = 1;

  function removeListener(event, id) {
    var list = listeners.get(event);
    if (!list) return;
    var kept = list.filter(function (l) { return l.id !== id; });
    if (kept.length) listeners.set(event, kept);
    else listeners.delete(event);
  }

  // A listener is kept in the page and registered with the host, which sends the page the
  // events emitted to it from other web views or native code. Resolves with the function
  // that removes it.
  function listen(event, handler) {
    if (typeof event !== 'string' || event === '')
      return Promise.reject('event name must be a non-empty string');
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var id = nextListenerId++;
    var list = listeners.get(event) || [];
    list.push({ id: id, handler: handler });
    listeners.set(event, list);
    return invoke('plugin:event|listen', { event: event }).then(function (hostId) {
      return function unlisten() {
        removeListener(event, id);
        return invoke('plugin:event|unlisten', { event: event, eventId: hostId }).catch(report);
      };
    }, function (error) {
      removeListener(event, id);
      throw error;
    });
  }

  function once(event, handler) {
    var unlisten = null;
    var fired = false;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    }).then(function (u) {
      unlisten = u;
      if (fired) u();
      return u;
    });
  }

  function receive(message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'channel') {
      var channel = channels.get(message.id);
      if (!channel) return;
      try {
        channel.onmessage(message.message);
      } catch (e) {
        report(e);
      }
      return;
    }
    if (message.kind === 'event') {
      var list = (listeners.get(message.event) || []).slice();
      list.forEach(function (l) {
        try {
          l.handler({ event: message.event, id: l.id, payload: message.payload });
        } catch (e) {
          report(e);
        }
      });
    }
  }

  if (bridge) bridge.receive = receive;

  // Thin command wrappers: module functions that forward to "plugin:<plugin>|<command>".
  function command(plugin, name) {
    return function (args) { return invoke('plugin:' + plugin + '|' + name, args); };
  }
  function commands(plugin, table) {
    var module = {};
    Object.keys(table).forEach(function (fn) { module[fn] = command(plugin, table[fn]); });
    return module;
  }

  // Sizes and positions in logical (CSS) or physical (device) pixels.
  function LogicalSize(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
  LogicalSize.prototype.toPhysical = function (scale) {
    return new PhysicalSize(Math.round(this.width * scale), Math.round(this.height * scale));
  };
  function PhysicalSize(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
  PhysicalSize.prototype.toLogical = function (scale) {
    return new LogicalSize(this.width / scale, this.height / scale);
  };
  function LogicalPosition(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
  LogicalPosition.prototype.toPhysical = function (scale) {
    return new PhysicalPosition(Math.round(this.x * scale), Math.round(this.y * scale));
  };
  function PhysicalPosition(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
  PhysicalPosition.prototype.toLogical = function (scale) {
    return new LogicalPosition(this.x / scale, this.y / scale);
  };

  var app = commands('app', {
    getName: 'name',
    getVersion: 'version',
    getIdentifier: 'identifier',
    getHostVersion: 'host_version',
    getBundleType: 'bundle_type'
  });
  // App-level events of the platform ("reopen": the user launched the application again).
  app.onReopen = function (handler) {
    var channel = new Channel(function () { handler(); });
    return invoke('plugin:app|register_listener', { event: 'reopen', handler: channel }).then(function () {
      return function unlisten() {
        channels.delete(channel.id);
        return invoke('plugin:app|remove_listener', { event: 'reopen', channelId: channel.id });
      };
    });
  };

  var event = {
    listen: listen,
    once: once,
    emit: function (name, payload) {
      return invoke('plugin:event|emit', { event: name, payload: payload });
    },
    emitTo: function (target, name, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: name, payload: payload });
    }
  };

  // Images held by the host; each is a Resource (close() drops it).
  function Image(rid) { Resource.call(this, rid); }
  Image.prototype = Object.create(Resource.prototype);
  Image.prototype.constructor = Image;
  Image.prototype.rgba = function () {
    return invoke('plugin:image|rgba', { rid: this.rid }).then(function (bytes) {
      return new Uint8Array(bytes);
    });
  };
  Image.prototype.size = function () { return invoke('plugin:image|size', { rid: this.rid }); };
  function toImage(rid) { return new Image(rid); }
  var image = {
    Image: Image,
    create: function (rgba, width, height) {
      return invoke('plugin:image|new', { rgba: Array.from(rgba), width: width, height: height }).then(toImage);
    },
    fromBytes: function (bytes) {
      return invoke('plugin:image|from_bytes', { bytes: Array.from(new Uint8Array(bytes)) }).then(toImage);
    },
    fromPath: function (p) { return invoke('plugin:image|from_path', { path: p }).then(toImage); }
  };

  var menu = commands('menu', {
    create: 'new',
    createDefault: 'create_default',
    append: 'append',
    prepend: 'prepend',
    insert: 'insert',
    remove: 'remove',
    removeAt: 'remove_at',
    items: 'items',
    get: 'get',
    popup: 'popup',
    setAsAppMenu: 'set_as_app_menu',
    setAsWindowMenu: 'set_as_window_menu',
    text: 'text',
    setText: 'set_text',
    isEnabled: 'is_enabled',
    setEnabled: 'set_enabled',
    isChecked: 'is_checked',
    setChecked: 'set_checked',
    setAccelerator: 'set_accelerator',
    setIcon: 'set_icon'
  });

  // Test support: answer commands in this page with a function instead of the host.
  var mocks = {
    mockIPC: function (handler) { mockHandler = handler; },
    clearMocks: function () { mockHandler = null; }
  };

  // Path texts and the base directories ("appData", "appConfig", "appLog", "download", ...).
  function pathCommand(name) {
    return function (p) { return invoke('plugin:path|' + name, { path: p }); };
  }
  function pathsCommand(name) {
    return function () { return invoke('plugin:path|' + name, { paths: Array.prototype.slice.call(arguments) }); };
  }
  var path = {
    sep: '/',
    delimiter: ':',
    resolveDirectory: function (directory, p) {
      return invoke('plugin:path|resolve_directory', { directory: directory, path: p });
    },
    resolve: pathsCommand('resolve'),
    join: pathsCommand('join'),
    normalize: pathCommand('normalize'),
    dirname: pathCommand('dirname'),
    extname: pathCommand('extname'),
    isAbsolute: pathCommand('is_absolute'),
    basename: function (p, ext) { return invoke('plugin:path|basename', { path: p, ext: ext }); }
  };
  ['home', 'config', 'data', 'localData', 'cache', 'temp', 'appConfig', 'appData', 'appLocalData',
   'appCache', 'appLog', 'desktop', 'document', 'download', 'picture', 'audio', 'video', 'public',
   'template'].forEach(function (name) {
    path[name + 'Dir'] = function () { return path.resolveDirectory(name); };
  });

  var tray = commands('tray', {
    create: 'new',
    getById: 'get_by_id',
    removeById: 'remove_by_id',
    setIcon: 'set_icon',
    setMenu: 'set_menu',
    setTooltip: 'set_tooltip',
    setTitle: 'set_title',
    setVisible: 'set_visible'
  });

  var webview = commands('webview', {
    createWebview: 'create_webview',
    getAllWebviews: 'get_all_webviews',
    close: 'webview_close',
    show: 'webview_show',
    hide: 'webview_hide',
    position: 'webview_position',
    size: 'webview_size',
    setSize: 'set_webview_size'
  });

  var webviewWindow = commands('webview', {
    create: 'create_webview_window'
  });

  var window_ = commands('window', {
    getAllWindows: 'get_all_windows',
    title: 'title',
    scaleFactor: 'scale_factor',
    innerSize: 'inner_size',
    outerSize: 'outer_size',
    innerPosition: 'inner_position',
    outerPosition: 'outer_position',
    isVisible: 'is_visible',
    isFullscreen: 'is_fullscreen',
    isMaximized: 'is_maximized',
    isMinimized: 'is_minimized',
    isFocused: 'is_focused',
    theme: 'theme',
    close: 'close',
    maximize: 'maximize',
    minimize: 'minimize',
    toggleMaximize: 'toggle_maximize',
    setFullscreen: 'set_fullscreen',
    startDragging: 'start_dragging',
    currentMonitor: 'current_monitor',
    primaryMonitor: 'primary_monitor',
    availableMonitors: 'available_monitors',
    cursorPosition: 'cursor_position'
  });

  Object.defineProperty(window, '__HOST__', {
    value: {
      app: app,
      core: { invoke: invoke, Channel: Channel, Resource: Resource },
      dpi: {
        LogicalSize: LogicalSize,
        PhysicalSize: PhysicalSize,
        LogicalPosition: LogicalPosition,
        PhysicalPosition: PhysicalPosition
      },
      event: event,
      image: image,
      menu: menu,
      mocks: mocks,
      path: path,
      tray: tray,
      webview: webview,
      webviewWindow: webviewWindow,
      window: window_
    },
    writable: false,
    enumerable: true,
    configurable: false
  });
})();
