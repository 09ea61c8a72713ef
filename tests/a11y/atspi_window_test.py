"""The window through the Linux accessibility stack, as a screen reader meets it.

Run by atspi_window_test.sh inside a private X server, D-Bus session and PC/SC world:
    atspi_window_test.py PROGRAM LOG [SCREENSHOT-DIR]

It tells the desktop that a screen reader runs (as Orca does), starts the window, and drives
it with xdotool's keys alone, reading the AT-SPI tree and its events with pyatspi:

- every action of the main window ends in an event that a screen reader speaks at once (a
  notification appearing) and carries the status line's text, and the pressed button's
  accessible description carries it too; the error box's description carries the reason;
- no focus event lands on another control from the key that starts an action to its result;
- typing four characters in a secret field gives four insert events of one mask character
  each; no event, name or text of the window holds a typed character;
- the check box, the etched lines and the section captions say what they are;
- the keyboard never opens the status line's context menu; the status line's text is there.

Every wait is for an event (or the tree) with a deadline, never a pause. ATSPI_TEST_PACE=S
makes it act like a person, S seconds before each key, so that a screen reader running beside
it (Orca) can be heard keeping up; the checks do not rely on it.
"""

import os
import shutil
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

import pyatspi  # noqa: E402

PROGRAM, LOG = sys.argv[1], sys.argv[2]
SHOTS = sys.argv[3] if len(sys.argv) > 3 else ""
DEADLINE = 60  # seconds for any one awaited event: a loaded machine runs the window slowly

MAIN = "Управление  Тирва-Windows"
START_TEXT = "Подключите токен и выберите действие\n(F5 - обновить список)"
# The buttons as a screen reader names them, and the virtual token's factory answers.
USER_TRIES = "Статус (ПИН Пользователя)"
ADMIN_TRIES = "Статус (Пароль Администратора)"
SERIAL = "Получить SN (Прочее)"
CHANGE_PIN = "Изменить (ПИН Пользователя)"
UNBLOCK = "Разблокировать (ПИН Пользователя)"
CHANGE_ADMIN = "Изменить (Пароль Администратора)"
FACTORY_PIN = "12345678"
FACTORY_ADMIN = "0123456789ABCDEF"
# Secrets typed here that no text of the window holds: what is searched for everywhere. Their
# characters are on the X server's keyboard map, so that xdotool types them without changing
# the map under the window's feet (a character it maps for a moment can be lost).
WRONG_PIN = "7Wq%"
NEW_PIN = "5r%K"
UNBLOCK_PIN = "2j9#"
NEW_ADMIN = "FEDCBA9876543210"
TYPED_SECRETS = [WRONG_PIN, NEW_PIN, UNBLOCK_PIN]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED " + what, flush=True)
    return condition


class GiveUp(Exception):
    pass


# ---- events -------------------------------------------------------------------------------


class Event:
    """One AT-SPI event, with what its source said at the time."""

    def __init__(self, e):
        self.type = e.type
        self.detail1 = e.detail1
        self.detail2 = e.detail2
        self.data = e.any_data if isinstance(e.any_data, str) else None
        self.source = e.source
        try:
            self.role = e.source.getRoleName()
            self.name = e.source.name
            self.description = e.source.description
        except Exception:  # a source gone already (a closed dialog's widget)
            self.role = self.name = self.description = None

    def __str__(self):
        return "%s %s %r d1=%s d2=%s data=%r desc=%r" % (
            self.type, self.role, self.name, self.detail1, self.detail2, self.data,
            self.description)


events = []


def on_event(e):
    events.append(Event(e))


EVENT_TYPES = [
    "focus:",
    "window:activate",
    "window:deactivate",
    "window:create",
    "object:state-changed:focused",
    "object:state-changed:showing",
    "object:state-changed:checked",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:text-changed",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "object:property-change:accessible-value",
]


def pump_until(found, what, timeout=DEADLINE):
    """Handles events until found() answers something true, which it returns."""
    context = GLib.MainContext.default()
    tick = GLib.timeout_add(50, lambda: True)  # wakes the loop to look at the clock
    try:
        end = time.monotonic() + timeout
        while True:
            result = found()
            if result:
                return result
            if time.monotonic() > end:
                raise GiveUp("no %s within %d s" % (what, timeout))
            context.iteration(True)
    finally:
        GLib.source_remove(tick)


def await_event(start, match, what, timeout=DEADLINE):
    """The first event from index `start` on that matches; its index and itself."""

    def found():
        for i in range(start, len(events)):
            if match(events[i]):
                return (i, events[i])
        return None

    return pump_until(found, what, timeout)


def is_focus(e):
    return e.type == "focus:" or (e.type == "object:state-changed:focused" and e.detail1 == 1)


def focus_on(role, name=None):
    return lambda e: is_focus(e) and e.role == role and (name is None or e.name == name)


# ---- the window ---------------------------------------------------------------------------


PACE = float(os.environ.get("ATSPI_TEST_PACE", "0"))


def key(*keys):
    time.sleep(PACE)
    subprocess.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)


def type_text(text):
    time.sleep(PACE)
    subprocess.run(["xdotool", "type", "--delay", str(max(30, int(PACE * 1000))), text],
                   check=True)


def shot(name):
    if not SHOTS or shutil.which("import") is None:  # ImageMagick's, where it is installed
        return
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")],
                   stderr=subprocess.DEVNULL, check=False)


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def walk(acc):
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def find(root, role, name=None):
    for acc in walk(root):
        if acc.getRoleName() == role and (name is None or acc.name == name):
            return acc
    return None


def window_named(app, name):
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None and w.name == name:
            return w
    return None


def text_of(acc):
    text = acc.queryText()
    return text.getText(0, -1), text.caretOffset


class Window:
    def __init__(self):
        self.log = open(LOG, "w")
        self.process = subprocess.Popen([PROGRAM], stdout=self.log, stderr=subprocess.STDOUT)
        self.app = pump_until(lambda: app_of(self.process.pid), "application on the AT-SPI bus")
        # Qt activates its first window itself; the focus starts in the device list. On a
        # loaded machine Qt's bridge may join the bus after that has happened, and then
        # tells no event of it: the states say the same, and are what a screen reader that
        # starts later reads.
        def holds(event_match, role, state):
            def found():
                if any(event_match(e) for e in events):
                    return True
                window = window_named(self.app, MAIN)
                if window is None:
                    return False
                acc = window if role is None else find(window, role)
                return acc is not None and acc.getState().contains(state)
            return found

        pump_until(holds(lambda e: e.type == "window:activate" and e.name == MAIN, None,
                         pyatspi.STATE_ACTIVE), "activation of the main window")
        pump_until(holds(focus_on("combo box"), "combo box", pyatspi.STATE_FOCUSED),
                   "focus in the device list")
        self.main = window_named(self.app, MAIN)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def alive(self):
        if self.process.poll() is not None:
            raise GiveUp("the window's process ended with %s" % self.process.returncode)

    def give_focus_back(self, closed):
        """What a window manager does when a dialog or box of the window closes: once it has
        lost the input focus (an event from `closed` on), the main window gets it back."""
        await_event(closed, lambda e: e.type == "window:deactivate" and e.name != MAIN,
                    "the closed window's deactivation")
        ids = subprocess.run(["xdotool", "search", "--pid", str(self.process.pid),
                              "--onlyvisible", "--name", ""],
                             capture_output=True, text=True).stdout.split()
        for x_id in ids:
            title = subprocess.run(["xdotool", "getwindowname", x_id], capture_output=True,
                                   text=True).stdout.rstrip("\n")
            if title == MAIN:
                before = len(events)
                subprocess.run(["xdotool", "windowfocus", "--sync", x_id], check=True)
                return before
        raise GiveUp("no X window titled " + MAIN)

    def focus_button(self, name):
        """Tabs through the window until the button named `name` has the focus."""
        for _ in range(10):
            focused = find(self.main, "push button", name)
            if focused is not None and focused.getState().contains(pyatspi.STATE_FOCUSED):
                return
            start = len(events)
            key("Tab")
            await_event(start, is_focus, "focus moving on Tab")
        raise GiveUp("Tab never reached " + name)

    def status_line(self):
        for acc in walk(self.main):
            if acc.getRoleName() == "label" and acc.description == "Состояние":
                return acc
        raise GiveUp("no status line")


# ---- the checks ---------------------------------------------------------------------------


def result_after(start, button, what):
    """Awaits the result of an action started at event `start` from `button`, and checks how
    it reaches a screen reader; returns the text and the event index of its notification."""
    i, shown = await_event(
        start, lambda e: e.type == "object:state-changed:showing" and e.detail1 == 1 and
        e.role == "notification", "notification of the result of " + what)
    text = shown.name
    check(bool(text), what + ": the notification has a text")
    # No focus event on another control from the key press to the result.
    for e in events[start:i + 1]:
        if is_focus(e) and e.role != "dialog" and e.name != button:
            check(False, "%s: the focus went to %s %r meanwhile" % (what, e.role, e.name))
    # The pressed button, which has kept the focus, took the result as its description first.
    check(any(e.type == "object:property-change:accessible-description" and
              e.role == "push button" and e.name == button and e.description == text
              for e in events[start:i]),
          "%s: the description of %s says the result" % (what, button))
    return text, i


def check_secret_typing(field_name, secret, start):
    """Types `secret` into the focused secret field one key at a time: each key gives exactly
    one insert event of one mask character at the caret, and the field's text is masks."""
    masks = []
    for n, ch in enumerate(secret):
        before = len(events)
        type_text(ch)
        _, inserted = await_event(
            before, lambda e: e.type == "object:text-changed:insert" and
            e.role == "password text", "an insert event for key %d in %s" % (n + 1, field_name))
        await_event(before, lambda e: e.type == "object:text-caret-moved" and
                    e.role == "password text" and e.detail1 == n + 1,
                    "the caret after key %d in %s" % (n + 1, field_name))
        check(inserted.detail1 == n and inserted.detail2 == 1 and inserted.data is not None and
              len(inserted.data) == 1, "%s: key %d inserts one character at %d: %s" %
              (field_name, n + 1, n, inserted))
        masks.append(inserted.data or "")
    inserts = [e for e in events[start:] if e.type == "object:text-changed:insert"]
    check(len(inserts) == len(secret), "%s: %d insert events for %d keys" %
          (field_name, len(inserts), len(secret)))
    mask = masks[0]
    check(mask not in secret and not mask.isalnum(), "%s: the mask %r is no typed character" %
          (field_name, mask))
    check(all(m == mask for m in masks), "%s: every key inserts the same mask" % field_name)
    return mask


def run_secret_dialog(win, button, caption, fields, tick_box=False):
    """Opens the credential dialog from `button`, fills its fields (name, secret, typed one key
    at a time and checked when `careful`, and optionally a character typed after it and taken
    back; `tick_box`: the box for a new PIN ticked first) and confirms with Enter; returns the
    index of the next event."""
    win.focus_button(button)
    start = len(events)
    key("space")
    await_event(start, lambda e: e.type == "window:activate" and e.name == caption,
                "the credential dialog " + caption)
    dialog = window_named(win.app, caption)
    for n, (name, secret, careful, *mistyped) in enumerate(fields):
        if n == 1 and tick_box:
            # The box that opens the new PIN's fields comes between them in the tab order.
            before = len(events)
            key("Tab")
            _, box = await_event(before, focus_on("check box"), "focus on the check box")
            check(box.name == "Установить новый ПИН пользователя",
                  "the check box is named for what it does: %r" % box.name)
            before = len(events)
            key("space")
            await_event(before, lambda e: e.type == "object:state-changed:checked" and
                        e.detail1 == 1, "the check box ticked")
        if n > 0:
            before = len(events)
            key("Tab")
            await_event(before, focus_on("password text", name), "focus in " + name)
        else:
            await_event(start, focus_on("password text", name), "focus in " + name)
        field_start = len(events)
        if careful:
            mask = check_secret_typing(name, secret, field_start)
        else:
            before = len(events)
            type_text(secret)
            await_event(before, lambda e: e.type == "object:text-caret-moved" and
                        e.role == "password text" and e.detail1 == len(secret),
                        "%d characters in %s" % (len(secret), name))
            mask = None
        if mistyped:
            # One key too many, taken back: a delete event of one mask.
            before = len(events)
            type_text(mistyped[0])
            await_event(before, lambda e: e.type == "object:text-caret-moved" and
                        e.role == "password text" and e.detail1 == len(secret) + 1,
                        "the extra character in " + name)
            before = len(events)
            key("BackSpace")
            _, deleted = await_event(before, lambda e: e.type == "object:text-changed:delete" and
                                     e.role == "password text", "a delete event in " + name)
            check(deleted.detail1 == len(secret) and deleted.detail2 == 1 and
                  deleted.data is not None and len(deleted.data) == 1 and
                  deleted.data != mistyped[0] and not deleted.data.isalnum(),
                  "%s: BackSpace deletes one mask at the end: %s" % (name, deleted))
        field = find(dialog, "password text", name)
        text, caret = text_of(field)
        check(len(text) == len(secret) and caret == len(secret),
              "%s: its text has %d characters, the caret after them (%d, %d)" %
              (name, len(secret), len(text), caret))
        check(mask is None or text == mask * len(secret), "%s: its text is masks" % name)
        check(not any(ch in text for ch in secret), "%s: its text holds no typed character" % name)
        for e in events[field_start:]:
            if e.role == "password text" and e.data:
                check(not any(ch in e.data for ch in secret),
                      "%s: an event holds a typed character: %s" % (name, e.type))
    shot(caption.replace(" ", "-"))
    start = len(events)
    key("Return")
    return start


def check_box_reason(start, reason):
    _, box = await_event(start, lambda e: e.type == "window:activate" and e.name == "Ошибка",
                         "the error box")
    alert = box.source
    check(alert.description == reason,
          "the error box's description is the reason: %r" % alert.description)
    await_event(start, focus_on("push button", "ОК"), "focus on the box's ОК")
    shot("error-box")
    before = len(events)
    key("Return")
    return before


def main():
    # What Orca does when it starts: toolkits then talk to the accessibility bus.
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled",
                                         GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, -1, None)
    listener = Atspi.EventListener.new(on_event)
    for t in EVENT_TYPES:
        listener.register(t)

    win = Window()
    try:
        run(win)
    except GiveUp as give_up:
        check(False, str(give_up))
    finally:
        if failures:
            shot("failure")
            print("the last events:", flush=True)
            for e in events[-40:]:
                print("  " + str(e), flush=True)
        win.close()


def run(win):
    main = win.main
    shot("start")

    # ---- names ----
    roles = [main.getChildAtIndex(i).getRoleName() for i in range(main.childCount)]
    check(roles.count("separator") == 4 and "frame" not in roles,
          "the etched lines are separators: %s" % roles)
    captions = [a.name for a in walk(main) if a.getRoleName() == "label" and a.description == ""]
    for caption in ["ПИН Пользователя", "Пароль Администратора", "Прочее", "Состояние"]:
        check(caption in captions, "the section caption %r is named without padding or colon: %s"
              % (caption, captions))
    status = win.status_line()
    check(status.name == START_TEXT, "the status line's text is exposed: %r" % status.name)
    state = status.getState()
    check(state.contains(pyatspi.STATE_SHOWING) and not state.contains(pyatspi.STATE_FOCUSABLE),
          "the status line is shown and out of the tab order")

    # ---- the read-only actions ----
    for button, expected in [
        (USER_TRIES, "Попыток предъявления ПИН Пользователя: 3"),
        (ADMIN_TRIES, "Попыток предъявления пароля Администратора: 10"),
        (SERIAL, "Серийный номер: 123456789ABCDE"),
        (SERIAL, "Серийный номер: 123456789ABCDE"),  # the same text again is news again
    ]:
        win.focus_button(button)
        start = len(events)
        key("space")
        text, _ = result_after(start, button, button)
        check(text == expected, "%s says %r: %r" % (button, expected, text))
        check(win.status_line().name == text, "%s: the status line says the result" % button)
    shot("serial-number")

    # ---- a secret-changing action that fails: wrong current PIN ----
    start = run_secret_dialog(win, CHANGE_PIN, "Смена ПИН пользователя", [
        ("Текущий ПИН пользователя:", WRONG_PIN, True),
        ("Новый ПИН:", NEW_PIN, True),
        ("Повторите новый ПИН:", NEW_PIN, False, "Z"),
    ])
    text, i = result_after(start, CHANGE_PIN, "a wrong PIN")
    check(text == "Неправильный ПИН", "a wrong PIN says so: %r" % text)
    closed = check_box_reason(i, text)
    # The focus comes back to the button that was pressed, which says the result.
    back_from = win.give_focus_back(closed)
    _, back = await_event(back_from, focus_on("push button"), "the focus back in the main window")
    check(back.name == CHANGE_PIN and back.description == text,
          "after the box the focus is back on %s, described by the result: %s" %
          (CHANGE_PIN, back))

    # ---- the secret-changing actions that succeed ----
    start = run_secret_dialog(win, CHANGE_PIN, "Смена ПИН пользователя", [
        ("Текущий ПИН пользователя:", FACTORY_PIN, False),
        ("Новый ПИН:", NEW_PIN, False),
        ("Повторите новый ПИН:", NEW_PIN, False),
    ])
    win.give_focus_back(start)
    text, _ = result_after(start, CHANGE_PIN, "changing the PIN")
    check(text == "ПИН Пользователя успешно изменен.", "the PIN changed: %r" % text)

    start = run_secret_dialog(win, UNBLOCK, "Разблокирование ПИН пользователя ", [
        ("Текущий пароль администратора:", FACTORY_ADMIN, False),
        ("Новый ПИН пользователя:", UNBLOCK_PIN, False),
        ("Повторите новый ПИН:", UNBLOCK_PIN, False),
    ], tick_box=True)
    win.give_focus_back(start)
    text, _ = result_after(start, UNBLOCK, "unblocking")
    check(text == "ПИН Пользователя успешно разблокирован и установлен",
          "the PIN unblocked and set: %r" % text)

    start = run_secret_dialog(win, CHANGE_ADMIN, "Смена пароля администратора", [
        ("Текущий пароль администратора:", FACTORY_ADMIN, False),
        ("Новый пароль:", NEW_ADMIN, False),
        ("Повторите новый пароль:", NEW_ADMIN, False),
    ])
    win.give_focus_back(start)
    text, _ = result_after(start, CHANGE_ADMIN, "changing the administrator password")
    check(text == "Пароль Администратора успешно изменен.",
          "the administrator password changed: %r" % text)
    check(win.status_line().name == text, "the status line says the last result")

    # ---- the keyboard never opens the status line's context menu ----
    win.focus_button(SERIAL)
    start = len(events)
    key("Menu")
    key("shift+F10")
    key("Tab")  # a menu open would take this key; the focus moving shows it did not
    _, moved = await_event(start, is_focus, "focus moving on Tab after the menu keys")
    check(moved.role == "combo box", "Tab after the menu keys reaches the device list: %s" % moved)
    for e in events[start:]:
        if e.role in ("popup menu", "menu", "menu item") or e.type == "window:create":
            check(False, "a menu opened from the keyboard: %s" % e)

    # ---- no typed secret anywhere: the tree, and every event ----
    for acc in walk(main):
        said = [acc.name or "", acc.description or ""]
        if "Text" in acc.get_interfaces():
            said.append(acc.queryText().getText(0, -1))
        for secret in TYPED_SECRETS:
            check(not any(secret in s for s in said), "%s %r holds a secret" %
                  (acc.getRoleName(), acc.name))
    for e in events:
        for secret in TYPED_SECRETS:
            for s in (e.data, e.name, e.description):
                if s and secret in s:
                    check(False, "an event holds a secret: %s" % e.type)
    win.alive()


if __name__ == "__main__":
    try:
        main()
    except GiveUp as give_up:  # before the window was there
        check(False, str(give_up))
    if failures:
        print("atspi_window_test: %d check(s) failed" % len(failures), flush=True)
        sys.exit(1)
    print("atspi_window_test: every check passed", flush=True)
