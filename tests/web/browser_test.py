#!/usr/bin/python3
"""The page of relayctl serve --http in a real browser (Debian's chromium,
headless, driven through chromium-driver by python3-selenium), against a
simulated board: a press reaches the board and shows, a second page follows
without a reload (how soon is printed), a pulse button gives on then off at the board, an unplugged
board shows as not available without a reload; also in a 360-pixel-wide
window. The browser may reach 127.0.0.1 only.

usage: browser_test.py [--first-paint] RELAYCTL RELAYBOARD_SIM
With --first-paint it also prints, as a benchmark figure, when the page
first painted and when it showed the board's states (medians of 5 loads).
Exit 0 when every check held, 1 when one failed (each is named), 77 when no
browser is installed.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
from web_checks import ADMIN, VIEWER, check, failures, free_port, wait_until, write_users

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)

FIRST_PAINT = len(sys.argv) > 1 and sys.argv[1] == "--first-paint"
RELAYCTL, SIM = sys.argv[-2], sys.argv[-1]
if not (shutil.which("chromium") and shutil.which("chromedriver")):
    print("skipped: chromium or chromium-driver is not installed")
    sys.exit(77)

work = tempfile.mkdtemp(prefix="relaypanel-browser-")
ports = os.path.join(work, "relaypanel", "ports")
os.makedirs(ports)
with open(os.path.join(work, "relaypanel", "boards.toml"), "w") as config:
    config.write('[board.bench]\nport = "COM1"\n'
                 '[board.bench.relay.5]\nname = "Garage door"\n'
                 '[board.bench.relay.6]\nname = "Gate"\npulse = "300ms"\n'
                 '[board.bench.scene."All shut"]\noff = [5, 6]\n'
                 '[board.bench.group.doors]\nrelays = [5, 6]\n'
                 '[[board.bench.interlock]]\nrelays = [3, 4]\n')
users = write_users(work)
log = os.path.join(work, "board.log")
environment = dict(os.environ, XDG_CONFIG_HOME=work, RELAYPANEL_PORT="", HOME=work)
children = []


def start(argv, **kw):
    child = subprocess.Popen(argv, env=environment, **kw)
    children.append(child)
    return child


def received():
    """Every command the board has received, as text."""
    try:
        with open(log) as f:
            return "".join(line.split("| ", 1)[1].rstrip("\n") for line in f if "| " in line)
    except FileNotFoundError:
        return ""


drivers = []
try:
    board = start([SIM, "--link", os.path.join(ports, "com1"), "--log", log], stdin=subprocess.PIPE,
                  stdout=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(os.path.join(ports, "com1")), 10)
    port = free_port()
    bridge = start([RELAYCTL, "serve", "--http", "127.0.0.1:%d" % port, "--http-users", users, "--poll", "0"],
                   stderr=open(os.path.join(work, "bridge.log"), "w"))

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    check("the bridge listens", wait_until(listening, 20))
    url = "http://127.0.0.1:%d/" % port

    def browser(width, height, phone=False, resolve="MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", login=ADMIN):
        options = webdriver.ChromeOptions()
        if phone:
            # A phone's screen: the page laid out at this width, whatever
            # the smallest window the browser allows.
            options.add_experimental_option(
                "mobileEmulation", {"deviceMetrics": {"width": width, "height": height, "pixelRatio": 2.0}})
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-default-apps", "--disable-extensions", "--metrics-recording-only",
                     "--host-resolver-rules=" + resolve,
                     "--user-data-dir=" + tempfile.mkdtemp(dir=work),
                     "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        drivers.append(driver)
        driver.set_page_load_timeout(20)
        driver.set_script_timeout(20)
        if login:
            # The login on every request of the page, its fetches and event
            # stream too, as a browser sends it once the user has typed it.
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": login}})
        return driver

    def switch_on_from(driver, path):
        """A script of the page driver shows asks to switch on: its status."""
        return driver.execute_async_script(
            "const done = arguments[1];"
            "fetch(arguments[0], {method: 'POST', headers: {'Content-Type': 'application/json'},"
            " body: JSON.stringify({state: 'on'})}).then(r => done(r.status), e => done(String(e)));", path)

    def relay_button(driver, relay):
        found = driver.find_elements(By.CSS_SELECTOR, 'button[data-relay="%d"]' % relay)
        return found[0] if found else None

    def pressed(driver, relay):
        button = relay_button(driver, relay)
        return button.get_attribute("aria-pressed") if button else None

    first = browser(1024, 768)
    first.get(url)
    check("the page shows the board's sixteen relays",
          wait_until(lambda: pressed(first, 16) == "false", 10))
    check("relay 5 carries its configured name",
          "Garage door" in (relay_button(first, 5).text if relay_button(first, 5) else ""))
    if FIRST_PAINT:
        paints, shown = [], []
        for _ in range(5):
            first.get(url)
            wait_until(lambda: pressed(first, 16) in ("true", "false"), 10)
            shown_at = first.execute_script("return performance.now()")
            paint = first.execute_script(
                "const p = performance.getEntriesByName('first-contentful-paint'); return p.length ? p[0].startTime : -1")
            paints.append(paint)
            shown.append(shown_at)
        paints.sort()
        shown.sort()
        print("the page, loaded from 127.0.0.1 in headless chromium (medians of 5): first contentful paint "
              "%.0f ms, the board's states shown by %.0f ms after navigation start" % (paints[2], shown[2]),
              flush=True)
    tiles = first.find_elements(By.CSS_SELECTOR, "div.relay")
    check("a tile for each relay (%d)" % len(tiles), len(tiles) == 16)
    check("relay 6's tile holds its name, its state and its pulse button",
          len(first.find_elements(By.CSS_SELECTOR, 'div.relay[aria-label="Relay 6"] button.pulse')) == 1 and
          relay_button(first, 6).text.startswith("Relay 6 · Gate: ") and
          relay_button(first, 7).text.startswith("Relay 7: "))
    grid = ("const t = [...document.querySelectorAll('div.relay')].map((e) => e.getBoundingClientRect());"
            "return [new Set(t.map((r) => Math.round(r.left))).size, new Set(t.map((r) => Math.round(r.top))).size]")
    check("the relays as four rows of four (%s columns and rows)" % first.execute_script(grid),
          first.execute_script(grid) == [4, 4])
    check("the page has an icon of its own, from no other host",
          first.execute_script("const i = document.querySelector('link[rel=icon]'); return i ? i.href : ''")
          .startswith("data:image/svg+xml"))
    locked = [t.get_attribute("aria-label") for t in first.find_elements(By.CSS_SELECTOR, "div.relay.interlocked")]
    check("relays 3 and 4 are shown as an interlock (%s)" % locked,
          locked == ["Relay 3", "Relay 4"] and
          "one of 3, 4" in first.find_element(By.CSS_SELECTOR, 'div.relay[aria-label="Relay 3"] .lock').text)
    second = browser(360, 740, phone=True)
    second.get(url)
    check("a second page shows the board", wait_until(lambda: pressed(second, 5) == "false", 10))
    check("four rows of four on a phone too (%s)" % second.execute_script(grid), second.execute_script(grid) == [4, 4])
    # Its history opened before anything was switched: said in words, not
    # as an item of the list, and no table of totals yet.
    second.find_element(By.CSS_SELECTOR, "details.history summary").click()
    check("a history with nothing in it says so, as a sentence",
          wait_until(lambda: second.find_element(By.CSS_SELECTOR, "details.history p.none").text == "No changes yet.", 10)
          and not second.find_elements(By.CSS_SELECTOR, "ol.changes li") and
          not second.find_element(By.CSS_SELECTOR, "table.wear").is_displayed())

    relay_button(first, 5).click()
    check("the press reaches the board as 05+//", wait_until(lambda: "05+//" in received(), 5))
    check("the switch shows on", wait_until(lambda: pressed(first, 5) == "true", 5))
    on_at_board = time.monotonic()
    # How soon is a figure, not a pass mark (a busy machine may be slow);
    # that it shows without a reload is the check.
    seen = wait_until(lambda: pressed(second, 5) == "true", 10)
    check("the second page shows it without a reload (after %.0f ms)" % ((time.monotonic() - on_at_board) * 1000),
          seen)

    pulse = second.find_elements(By.CSS_SELECTOR, "button.pulse")
    check("one pulse button, for the relay with a pulse", len(pulse) == 1 and "Gate" in pulse[0].text)
    before = received()
    if pulse:
        pulse[0].click()
    check("the pulse button gives on, then off at the board",
          wait_until(lambda: "06+//" in received()[len(before):] and
                     received()[len(before):].index("06+//") < received()[len(before):].find("06-//"), 5))

    # The board's history, opened: the last changes with their sources, and
    # each relay's switch count.
    first.find_element(By.CSS_SELECTOR, "details.history summary").click()

    def history_text():
        found = first.find_elements(By.CSS_SELECTOR, "details.history")
        return found[0].text if found else ""
    check("the history shows the press by the web and the pulse's end (%r)" % history_text()[:300],
          wait_until(lambda: "Garage door) on, by web user admin from 127.0.0.1" in history_text() and
                     "Gate) off, by pulse-end its pulse ended" in history_text(), 10))
    check("and each relay's switch count (%r)" % history_text()[-200:],
          "Garage door 1 time" in history_text() and "Gate 1 time" in history_text() and
          "1 times" not in history_text())
    first_change = first.find_elements(By.CSS_SELECTOR, "ol.changes li")
    check("a change's time as the clock shows it, 24-hour (%r)" % (first_change[0].text[:20] if first_change else None),
          bool(first_change) and re.match(r"\d\d:\d\d:\d\d ", first_change[0].text) is not None)

    # A group's toggle and a scene's button: one request each, and the
    # group shown on only while all its relays are.
    group = first.find_elements(By.CSS_SELECTOR, 'button.group[data-name="doors"]')
    scene = first.find_elements(By.CSS_SELECTOR, 'button.scene[data-name="All shut"]')
    check("a row for scenes and one for groups", len(group) == 1 and len(scene) == 1)
    check("the group shows off while one of its relays is (%s)" % (group[0].text if group else None),
          bool(group) and group[0].get_attribute("aria-pressed") == "false")
    before = received()
    if group:
        group[0].click()
    # (A query asked again at once, after a late answer, counts once.)
    # Relay 5, on already, gets no command.
    check("its press switches the other at the board",
          wait_until(lambda: re.sub(r"(ask//)+", "ask//", received()[len(before):]) == "06+//ask//", 5))
    check("and it shows on", wait_until(lambda: group[0].get_attribute("aria-pressed") == "true", 5))
    before = received()
    if scene:
        scene[0].click()
    # Relays 5 and 6 are the only ones on: all off is the shortest way.
    switched = wait_until(lambda: received()[len(before):] == "off//ask//", 5)
    check("the scene's press switches its relays at the board ('%s')" % received()[len(before):], switched)
    check("and the group shows off", wait_until(lambda: group[0].get_attribute("aria-pressed") == "false", 5))

    # A narrow window: nothing wider than the screen, every switch reachable.
    widths = second.execute_script("return [window.innerWidth, document.documentElement.scrollWidth]")
    check("at 360 pixels nothing is cut off (%s)" % widths, widths[0] == 360 and widths[1] <= 360)
    check("at 360 pixels the switches are buttons with aria-pressed",
          all(relay_button(second, n).get_attribute("aria-pressed") in ("true", "false") for n in range(1, 17)))

    # Nothing came from anywhere but the server.
    sources = first.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)"
        ".concat([location.href])")
    check("the page loads nothing from other hosts",
          all(s.startswith("http://127.0.0.1:%d/" % port) for s in sources))

    # DNS rebinding: another site's name that resolves to 127.0.0.1. Its
    # page is not served, and a script on it switches nothing.
    # A viewer: every switch shown, none of them can be pressed, each says
    # why; the event stream keeps its page up to date all the same.
    viewer = browser(800, 600, login=VIEWER)
    viewer.get(url)
    check("a viewer's page shows the board", wait_until(lambda: pressed(viewer, 16) in ("true", "false"), 10))
    buttons = viewer.find_elements(By.CSS_SELECTOR, "section.board button")
    check("a viewer can press none of its %d buttons" % len(buttons),
          len(buttons) > 16 and not any(b.is_enabled() for b in buttons))
    check("and each says why (%r)" % relay_button(viewer, 1).get_attribute("title"),
          all(b.get_attribute("title") == "user kiosk is a viewer: it may look, not switch" for b in buttons))
    before = received()
    status = switch_on_from(viewer, "/api/boards/bench/relays/1")
    check("a viewer's request to switch is refused with 403 (%s)" % status, status == 403)
    relay_button(first, 2).click()
    check("the viewer's page follows a change made by the admin",
          wait_until(lambda: pressed(viewer, 2) == "true", 10))
    check("and only the admin's press reached the board (%r)" % received()[len(before):],
          wait_until(lambda: received()[len(before):] == "02+//ask//", 5))

    evil = browser(800, 600, resolve="MAP evil.example 127.0.0.1 , MAP * ~NOTFOUND")
    evil.get("http://evil.example:%d/" % port)
    check("a page under another site's name is not served (%s)" % evil.page_source[:120],
          "is not a name of this server" in evil.page_source and relay_button(evil, 16) is None)
    before = received()
    status = switch_on_from(evil, "/api/boards/com1/relays/16")
    check("its script's request is refused with 421 (%s)" % status, status == 421)
    time.sleep(0.5)
    check("and nothing reaches the board", "16+//" not in received()[len(before):])

    board.stdin.close()  # the board goes away
    board.wait(10)
    check("an unplugged board shows as not available without a reload",
          wait_until(lambda: "not available" in first.find_element(By.CSS_SELECTOR, ".state").text, 10))
    where = first.find_element(By.CSS_SELECTOR, ".where").text
    check("and why, as the API says it (%r)" % where, re.search(r"COM1.*: \w", where) is not None)
    check("its switches can no longer be pressed", wait_until(lambda: not relay_button(first, 1).is_enabled(), 5))
finally:
    for driver in drivers:
        try:
            driver.quit()
        except Exception:
            pass
    for child in children:
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("all passed")
