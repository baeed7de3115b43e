// The platform's global page API. The web process extension evaluates this expression once per
// document in the main frame's main world and calls it with the native transport, which is
// reachable only through the closure below. The result is the event dispatcher that the
// extension keeps for itself.
(function (transport) {
  "use strict";
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var MapCtor = Map;
  var ObjectProto = Object.prototype;
  var StringProto = String.prototype;
  var getPrototypeOf = Object.getPrototypeOf;
  var ownKeys = Object.keys;
  var ownDescriptor = Object.getOwnPropertyDescriptor;

  function decode(text) {
    try {
      return parse(text);
    } catch (e) {
      return text;
    }
  }

  // Lone surrogates have no UTF-8 form: the transport turns those of the name into U+FFFD as
  // it converts the text, and the native reader does the same with the "\udXXX" escapes that
  // JSON.stringify writes for them in the arguments.

  // Arguments that are a plain object of strings (an update's chunk, a text to speak, most
  // calls without arguments) go to the transport as their names and values, and the native
  // side writes their JSON text itself: the same text as JSON.stringify's, without a pass of
  // its own over strings of several MiB. null when the arguments are anything else.
  function stringMembers(args) {
    if (args === null || typeof args !== "object" || getPrototypeOf(args) !== ObjectProto) return null;
    if (ObjectProto.toJSON !== undefined || StringProto.toJSON !== undefined) return null;
    var names = ownKeys(args);
    var values = [];
    for (var i = 0; i < names.length; ++i) {
      var d = ownDescriptor(args, names[i]);
      if (!d || typeof d.value !== "string") return null;
      values[i] = d.value;
    }
    return [names, values];
  }

  function rejected(error) {
    return new PromiseCtor(function (resolve, reject) { reject(error); });
  }

  // The transport gives the call's promise itself, and settles it with the reply read as JSON
  // (the reply's text when it is none).
  function invoke(command, args) {
    var text = null;
    var members;
    var name;
    try {
      name = String(command);
      if (args === undefined) args = {};
      members = stringMembers(args);
      if (!members) {
        text = stringify(args);
        if (text === undefined) text = "null";
      }
    } catch (e) {
      return rejected(String(e));
    }
    if (members && members[0].length === 0) return transport(name, "{}");
    if (members) return transport(name, null, members[0], members[1]);
    return transport(name, text);
  }

  var handlers = new MapCtor();  // event name -> Map(handler id -> function)
  var nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== "function") return PromiseCtor.reject("the handler must be a function");
    var name = String(event);
    var id = nextId++;
    var forEvent = handlers.get(name);
    if (!forEvent) {
      forEvent = new MapCtor();
      handlers.set(name, forEvent);
    }
    forEvent.set(id, handler);
    function unlisten() {
      if (!forEvent.delete(id)) return PromiseCtor.resolve(null);
      return invoke("plugin:event|unlisten", { event: name, eventId: id });
    }
    return invoke("plugin:event|listen", { event: name, handler: id }).then(
      function () { return unlisten; },
      function (error) { forEvent.delete(id); throw error; });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", {
      target: String(target), event: String(event), payload: payload === undefined ? null : payload
    });
  }

  function dispatch(event, payloadText) {
    var forEvent = handlers.get(event);
    if (!forEvent || forEvent.size === 0) return;
    var payload = decode(payloadText);
    forEvent.forEach(function (handler, id) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }

  var api = Object.freeze({
    invoke: invoke,
    event: Object.freeze({ listen: listen, emit: emit, emitTo: emitTo })
  });
  Object.defineProperty(window, "__LOOM__", { value: api, enumerable: false, configurable: false, writable: false });
  return dispatch;
})
