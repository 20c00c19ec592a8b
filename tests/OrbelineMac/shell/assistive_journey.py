#!/usr/bin/python3
# An assistive tool's road from a fresh start to watching, through the accessibility tree only
# (AT-SPI over the session bus), as a screen reader drives an application:
#   assistive_journey.py LIST_URL
# It names each step on its standard output; any failure ends it with a non-zero status and the
# reason. The test that starts it checks what the application did in between. On the way, every
# control of each sheet and of the settings window must have a name, and the ones a person reads
# by a caption must have that caption's text as their name.
import sys
import time
import urllib.parse

import pyatspi
from gi.repository import GLib

LIST_URL = sys.argv[1]
# How long the driver waits for anything. On two cores shared with two other test programs, the
# sanitizer build announced the settings window's rule editor more than 30 s after its button was
# pressed, with the whole journey taking about seven minutes: the wait bounds a hang, not a step.
DEADLINE = 90.0
# The AT-SPI client library gives up on an application's answer after 0.8 s, a screen reader's
# choice for a person who should not wait on a stuck program. The application answers an action
# only once it has run it on its event loop, and on a loaded machine opening the panel's guide
# page took longer than that: every call here waits for the answer as long as the driver waits
# for anything, and a call that never gets one still fails.
pyatspi.setTimeout(int(DEADLINE * 1000), int(DEADLINE * 1000))


def step(text):
    print("step:", text, flush=True)


def fail(text):
    print("failed:", text, flush=True)
    sys.exit(1)


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    return [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def first_descendant(root, test):
    """Breadth first; a node that fails to answer (gone meanwhile) is passed over, where
    pyatspi's own search gives up on the whole tree."""
    queue = [root]
    while queue:
        node = queue.pop(0)
        try:
            count = node.childCount
        except Exception:
            continue
        for i in range(count):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            if child is None:
                continue
            try:
                if test(child):
                    return child
            except Exception:
                pass
            queue.append(child)
    return None


def find(test, what, root=None, timeout=DEADLINE):
    """The first showing node the test accepts, waited for."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump()
        for top in [root] if root else applications():
            if top is None:
                continue
            found = first_descendant(top, lambda n: showing(n) and test(n))
            if found is not None:
                return found
        time.sleep(0.1)
    fail("no " + what + "; applications: " + ", ".join(describe(a) for a in applications()))


def describe(node, depth=0):
    try:
        text = "%s[%s%s]" % (node.name, node.getRoleName(), "" if showing(node) else ",hidden")
        if depth < 6:
            text += "{" + " ".join(describe(node.getChildAtIndex(i), depth + 1) for i in range(min(node.childCount, 12))) + "}"
        return text
    except Exception as error:
        return "?(%s)" % error


def named(name, roles=None):
    def test(node):
        return node.name == name and (roles is None or node.getRole() in roles)
    return test


BUTTONS = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX)
FIELDS = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT)
POPUPS = (pyatspi.ROLE_COMBO_BOX,)
MENU_ITEMS = (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU)
# What a user operates: each needs a name. (Scroll bars belong to their view, list items to their
# pop-up.)
CONTROLS = BUTTONS + FIELDS + POPUPS + (pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER)
WINDOWS = (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_ALERT)

# The controls each sheet and the settings window must offer under these names: the caption
# beside a field or pop-up, the title of a button or check box.
NAMED = {
    "add-source sheet": [("订阅地址", FIELDS), ("添加", BUTTONS), ("选择文件…", BUTTONS), ("空白配置…", BUTTONS),
                         ("取消", BUTTONS)],
    "new-blank sheet": [("名称", FIELDS), ("新建", BUTTONS), ("取消", BUTTONS)],
    "source editor": [("名称", FIELDS), ("订阅地址", FIELDS), ("自动更新", BUTTONS), ("打开时强制更新", BUTTONS),
                      ("节目单", FIELDS), ("User-Agent", FIELDS), ("Referer", FIELDS), ("其他请求头", FIELDS),
                      ("节目单时间", POPUPS), ("回看时间", POPUPS), ("保存", BUTTONS), ("取消", BUTTONS)],
    "source editor beside another": [("名称", FIELDS), ("在全部播放源里显示", BUTTONS), ("节目单", FIELDS), ("其他请求头", FIELDS),
                            ("节目单时间", POPUPS), ("回看时间", POPUPS), ("排列顺序", POPUPS)],
    "Xtream Codes sheet": [("服务器地址", FIELDS), ("用户名", FIELDS), ("密码", FIELDS), ("名称", FIELDS),
                           ("添加", BUTTONS), ("取消", BUTTONS)],
    "channel sheet": [("链接", FIELDS), ("名称", FIELDS), ("所属分组", FIELDS), ("添加", BUTTONS), ("取消", BUTTONS)],
    "settings window": [("地址", FIELDS), ("立即更新", BUTTONS), ("显示预览图", BUTTONS), ("显示台标", BUTTONS),
                        ("台标库", FIELDS), ("播放内核", POPUPS), ("换台保留上一画面", BUTTONS), ("画面比例", POPUPS),
                        ("自定义跳转…", BUTTONS), ("自定义请求头…", BUTTONS), ("什么是自定义跳转", BUTTONS),
                        ("清除", BUTTONS), ("界面语言", POPUPS), ("问题反馈", BUTTONS)],
    "redirect rule editor": [("自定义跳转", FIELDS), ("保存", BUTTONS), ("取消", BUTTONS)],
    "header rule editor": [("自定义请求头", FIELDS), ("保存", BUTTONS), ("取消", BUTTONS)],
}


def act(node, names):
    """Runs the node's action with one of the names, as a screen reader's activate does."""
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() in names:
            action.doAction(i)
            return
    fail("%s offers none of %s (it has %s)" % (node.name, names,
         [action.getName(i) for i in range(action.nActions)]))


def press(node):
    act(node, ("press", "click"))


def toggle(node):
    act(node, ("toggle",))


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def pump():
    """Handles the events queued: they keep the client's cached states current."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def until(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump()
        try:
            if condition():
                return
        except Exception:
            pass
        time.sleep(0.05)
    fail(what)


def key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


def visible(node):
    try:
        return node.getState().contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def window_of(node):
    while node is not None and node.getRole() not in WINDOWS:
        node = node.parent
    if node is None:
        fail("no window around a control")
    return node


def controls(root):
    """The visible controls under the root, scrolled out of view included; a control's own
    parts (a pop-up's items, a text view's scroll bars) are not walked."""
    found, queue = [], [root]
    while queue:
        node = queue.pop(0)
        try:
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        for child in children:
            if child is None or not visible(child):
                continue
            if child.getRole() in CONTROLS:
                found.append(child)
            else:
                queue.append(child)
    return found


def value(node):
    """What a screen reader says a control holds: a check box's state, a field's text, a
    pop-up's chosen item."""
    if node.getRole() in BUTTONS:
        return checked(node)
    return node.queryText().getText(0, -1)


def check_named(what, root):
    """Every control has a name, and the sheet's table of names is there."""
    found = controls(root)
    unnamed = [node.getRoleName() + " " + repr(value(node) if node.getRole() in FIELDS + POPUPS else "")
               for node in found if not node.name.strip()]
    if unnamed:
        fail("%s: controls without a name: %s" % (what, ", ".join(unnamed)))
    for name, roles in NAMED[what]:
        if not any(node.name == name and node.getRole() in roles for node in found):
            fail("%s: no control named %s among %s" % (what, name,
                 ["%s[%s]" % (node.name, node.getRoleName()) for node in found]))
    step("%s: %d controls named" % (what, len(found)))


def control(root, name, roles):
    return find(named(name, roles), name, root=root)


def expect_value(node, wanted):
    try:
        shown = value(node)
    except Exception as error:
        fail("%s [%s] offers no value (%s)" % (node.name, node.getRoleName(), error))
    if shown != wanted:
        fail("%s [%s] holds %r, not %r" % (node.name, node.getRoleName(), shown, wanted))


# An open menu is a popup, which the tree does not list: as with a screen reader, the arrow keys
# walk its items and each item taking the focus is heard (an event); Return runs the chosen one.
focused = []


def on_focus(event):
    if event.detail1:
        focused.append(event.source)


def heard_focus(count):
    """Whether more than `count` controls took the focus."""
    return len(focused) > count


def focus_by_tab(start, name):
    """Moves the focus from the start's view with Tab until the control of that name has it."""
    start.queryComponent().grabFocus()
    until(lambda: start.getState().contains(pyatspi.STATE_FOCUSED), "%s to take the focus" % start.name)
    for _ in range(40):
        count = len(focused)
        key(0xff09)  # Tab
        until(lambda: heard_focus(count), "the focus to move on Tab")
        if focused[-1].name == name:
            return
    fail("Tab never reached %s" % name)


def from_sources_menu(sources, *path):
    """Runs an item of the sources menu (through its submenus) from the keyboard. Qt offers no
    action that opens a menu shown at once on a press: the button is reached with Tab from the
    search field and opened with Space, as a keyboard user does."""
    focus_by_tab(find(named("搜索频道或节目", FIELDS), "the search field"), sources.name)
    key(0x20)  # Space: opens the menu with no item chosen yet
    for depth, title in enumerate(path):
        # A submenu opens at its first item, heard on Right. Every key waits for its own focus
        # event: one still on its way would pass for the next key's, and Return would run the item
        # after the one heard.
        current = focused[-1].name if depth else None
        for _ in range(30):
            if current == title:
                break
            count = len(focused)
            key(0xff54)  # Down: the next item
            until(lambda: heard_focus(count), "an item of the sources menu to take the focus")
            current = focused[-1].name
        else:
            fail("no item %s in the sources menu" % title)
        if depth + 1 < len(path):
            count = len(focused)
            key(0xff53)  # Right: opens the submenu at its first item
            until(lambda: heard_focus(count), "the submenu %s to open" % title)
    key(0xff0d)  # Return


def focusable_ancestor(node):
    while node is not None:
        if node.getState().contains(pyatspi.STATE_FOCUSABLE):
            return node
        node = node.parent
    fail("no focusable view around the card")


# The first run: the message's buttons, the add-source sheet with its named address field, the
# blank-configuration sheet with its named name field.
step("first run")
add = find(named("添加订阅地址…", BUTTONS), "first-run button")
# The application sends the events that some tool listens for. It reads the list when its bridge
# comes up and then follows the registry's news of each new listener; a listener registered while
# the bridge was still coming up (this driver's start is what brings the accessibility bus up) was
# in neither, and on a loaded machine no focus was ever heard. The application answered for the
# button above, so its bridge is up and hears of this one.
pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
press(add)
address = find(named("订阅地址", FIELDS), "named address field in the add-source sheet")
check_named("add-source sheet", window_of(address))
press(find(named("空白配置…", BUTTONS), "blank configuration button"))
name = find(named("名称", FIELDS), "named name field in the new-blank sheet")
check_named("new-blank sheet", window_of(name))
press(find(named("取消", BUTTONS), "cancel button of the new-blank sheet"))
until(lambda: not showing(name), "the new-blank sheet to close")
step("add a list")
if not showing(address):
    press(find(named("添加订阅地址…", BUTTONS), "first-run button again"))
    address = find(named("订阅地址", FIELDS), "named address field in the add-source sheet")
address.queryEditableText().setTextContents(LIST_URL)
press(find(named("添加", BUTTONS), "add button"))
card = find(lambda n: n.name.startswith("Sport One"), "a card of the added list")

# The source editor, read as a screen reader reads it: each field by its caption with what it
# holds; then the guide time moved one hour later with the arrow key, and saved.
step("source editor")
host = urllib.parse.urlsplit(LIST_URL).hostname
sources = find(lambda n: n.name == host and n.getRole() not in WINDOWS + (pyatspi.ROLE_LABEL,), "the sources button")
from_sources_menu(sources, "编辑配置…")
guide_time = find(named("节目单时间", POPUPS), "the editor's guide time pop-up named by its caption")
editor = window_of(guide_time)
check_named("source editor", editor)
for name, roles, wanted in [("名称", FIELDS, host), ("订阅地址", FIELDS, LIST_URL), ("自动更新", BUTTONS, True),
                            ("打开时强制更新", BUTTONS, False), ("节目单", FIELDS, ""), ("User-Agent", FIELDS, ""),
                            ("Referer", FIELDS, ""), ("其他请求头", FIELDS, ""), ("节目单时间", POPUPS, "不调整"),
                            ("回看时间", POPUPS, "不调整")]:
    expect_value(control(editor, name, roles), wanted)
guide_time.queryComponent().grabFocus()
until(lambda: guide_time.getState().contains(pyatspi.STATE_FOCUSED), "the guide time pop-up to take the focus")
key(0xff54)  # Down: the next choice
until(lambda: value(guide_time) == "+1 小时", "the guide time to read +1 小时 after the arrow key")
print("guide time:", value(guide_time), flush=True)
press(control(editor, "保存", BUTTONS))
until(lambda: not showing(guide_time), "the editor to close on save")

# The Xtream Codes sheet, opened and cancelled.
step("Xtream Codes sheet")
from_sources_menu(sources, "添加 Xtream Codes…")
server = find(named("服务器地址", FIELDS), "the Xtream Codes sheet's server field")
xtream = window_of(server)
check_named("Xtream Codes sheet", xtream)
press(control(xtream, "取消", BUTTONS))
until(lambda: not showing(server), "the Xtream Codes sheet to close")

# The toolbar's two views: a select-one control.
step("guide view")
grid = find(named("网格", BUTTONS), "grid segment")
guide = find(named("节目指南", BUTTONS), "guide segment")
until(lambda: checked(grid) and not checked(guide), "the grid segment alone checked at start")
toggle(guide)
until(lambda: checked(guide) and not checked(grid), "the guide segment alone checked after its toggle")
step("guide segment again")
toggle(guide)
time.sleep(0.3)
until(lambda: checked(guide) and not checked(grid), "still the guide alone after toggling it again")
step("grid view")
toggle(grid)
until(lambda: checked(grid) and not checked(guide), "the grid segment alone checked after its toggle")

# The search field and its named clear button.
step("search")
search = find(named("搜索频道或节目", FIELDS), "search field")
search.queryEditableText().setTextContents("Sport")
clear = find(named("清除", BUTTONS), "named clear button of the search field")
press(clear)
until(lambda: search.queryText().getText(0, -1) == "", "the search field cleared by its button")

# Watching: focus the card grid and pick the first card with the keyboard.
step("watch")
card = find(lambda n: n.name.startswith("Sport One"), "a card after clearing the search")
view = focusable_ancestor(card)
view.queryComponent().grabFocus()
until(lambda: view.getState().contains(pyatspi.STATE_FOCUSED), "the grid to take the focus")
key(0xff53)  # Right: selects the first card
key(0xff0d)  # Return: plays it
panes_guide = find(named("节目单", BUTTONS), "the panel's guide segment", timeout=20)

# The panel's tabs: a select-any control whose current tab closes the panel.
step("panel guide page")
channels = find(named("频道", BUTTONS), "the panel's channels segment")
toggle(panes_guide)
until(lambda: checked(panes_guide) and not checked(channels), "the guide tab alone checked")
step("panel closed")
toggle(panes_guide)
until(lambda: not checked(panes_guide) and not checked(channels), "no tab checked once the panel closes")

# Back to the library, then the settings window and one of its check boxes.
key(0xff1b)  # Escape: back to the library
# A blank configuration, its channel sheet, and its editor, which has the order pop-up now that
# there are two sources.
step("blank configuration")
from_sources_menu(sources, "新建空白配置…")
name = find(named("名称", FIELDS), "the new-blank sheet's name field")
name.queryEditableText().setTextContents("Hand Made")
press(control(window_of(name), "新建", BUTTONS))
sources = find(lambda n: n.name == "Hand Made" and n.getRole() not in WINDOWS + (pyatspi.ROLE_LABEL,),
               "the sources button of the blank configuration")
from_sources_menu(sources, "添加频道…")
link = find(named("链接", FIELDS), "the channel sheet's link field")
check_named("channel sheet", window_of(link))
press(control(window_of(link), "取消", BUTTONS))
until(lambda: not showing(link), "the channel sheet to close")
from_sources_menu(sources, "编辑配置", host + "…")
order = find(named("排列顺序", POPUPS), "the order pop-up named by its caption")
check_named("source editor beside another", window_of(order))
expect_value(order, "第 1 个")
press(control(window_of(order), "取消", BUTTONS))
until(lambda: not showing(order), "the editor to close")
step("settings")
press(find(named("设置", BUTTONS), "settings button"))
window = find(named("设置", (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_DIALOG)),
              "settings window reported as a window")
check_named("settings window", window)
for title, what, field in [("自定义跳转…", "redirect rule editor", "自定义跳转"),
                           ("自定义请求头…", "header rule editor", "自定义请求头")]:
    press(control(window, title, BUTTONS))
    rules = find(named(field, FIELDS), "the text of the " + what)
    check_named(what, window_of(rules))
    press(control(window_of(rules), "取消", BUTTONS))
    until(lambda: not showing(rules), "the %s to close" % what)
logos = find(named("显示台标", BUTTONS), "logos check box", root=window)
before = checked(logos)
toggle(logos)


def logos_now():
    # The settings rebuild their rows when this setting changes: ask for the box afresh.
    try:
        box = first_descendant(window, lambda n: showing(n) and named("显示台标", BUTTONS)(n))
        return checked(box) if box is not None else before
    except Exception:
        return before


until(lambda: logos_now() != before, "the logos box to change")
print("logos:", "on" if logos_now() else "off", flush=True)

step("done")
