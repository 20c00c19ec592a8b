#!/usr/bin/python3
# An assistive tool's road from a fresh start to watching, through the accessibility tree only
# (AT-SPI over the session bus), as a screen reader drives an application:
#   assistive_journey.py LIST_URL
# It names each step on its standard output; any failure ends it with a non-zero status and the
# reason. The test that starts it checks what the application did in between.
import sys
import time

import pyatspi

LIST_URL = sys.argv[1]
DEADLINE = 30.0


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


def until(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if condition():
                return
        except Exception:
            pass
        time.sleep(0.05)
    fail(what)


def key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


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
press(add)
address = find(named("订阅地址", FIELDS), "named address field in the add-source sheet")
press(find(named("空白配置…", BUTTONS), "blank configuration button"))
name = find(named("名称", FIELDS), "named name field in the new-blank sheet")
press(find(named("取消", BUTTONS), "cancel button of the new-blank sheet"))
until(lambda: not showing(name), "the new-blank sheet to close")
step("add a list")
if not showing(address):
    press(find(named("添加订阅地址…", BUTTONS), "first-run button again"))
    address = find(named("订阅地址", FIELDS), "named address field in the add-source sheet")
address.queryEditableText().setTextContents(LIST_URL)
press(find(named("添加", BUTTONS), "add button"))
card = find(lambda n: n.name.startswith("Sport One"), "a card of the added list")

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
step("settings")
key(0xff1b)  # Escape
press(find(named("设置", BUTTONS), "settings button"))
window = find(named("设置", (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_DIALOG)),
              "settings window reported as a window")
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
