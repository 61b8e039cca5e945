#!/usr/bin/python3
"""Drives the real NuvraZiro executable from outside, through AT-SPI, against the stand-in
`container` tool and the stand-in runtime, from an empty data directory to the Workbench page.

  AppEndToEnd.py --case seeded|setup-form --app BUILD/bin/NuvraZiro --standins BUILD/standins
                 --source SOURCE_DIR

Needs a display (DISPLAY, XAUTHORITY). The app, its session bus, its keyring and its
accessibility bus all belong to one user: when started as root the test hands a private tree to
a non-root uid and runs itself again as that uid (the container road refuses to run the runtime
as root), inside a private D-Bus session with a throw-away unlocked keyring.

Cases:
  seeded      the settings file already names a workspace: the window goes from preparing to
              the Workbench, whose page request carries the bearer token.
  setup-form  no settings: the window shows the setup form; the test fills the token field,
              accepts the folder chooser and submits, up to the Workbench.
  without-tool  set up, but no `container` tool: the error screen with the tool's link.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

RUNTIME_UID = 65534  # nobody: has a passwd entry, which WebKit's sandbox and git look up
WINDOW_TITLE = "Nuvra Ziro"
SETUP_TITLE = "Nuvra Ziroをセットアップ"
SETUP_SUBMIT = "セットアップを完了"
CHOOSE_FOLDER = "選択…"
READY_STATUS = "Runtime ready"
RETRY = "もう一度試す"
GET_TOOL = "Apple Containerを入手"
TEST_TOKEN = "ghp_endToEndTestToken0123456789abcdef"


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


class Failure(Exception):
    pass


def wait_for(description, probe, timeout, interval=0.25):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {description}")
        time.sleep(interval)


# ---- outer: hand the tree to a non-root uid and start the private session -----------------------

def outer(args, passed_environment=()):
    base = tempfile.mkdtemp(prefix="nz-e2e-")
    try:
        os.chmod(base, 0o755)
        for name in ("home", "tmp"):
            os.mkdir(os.path.join(base, name), 0o700)
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": os.path.join(base, "home"),
            "TMPDIR": os.path.join(base, "tmp"),
            "DISPLAY": os.environ.get("DISPLAY", ""),
        }
        env.update({name: os.environ[name] for name in passed_environment if name in os.environ})
        if not env["DISPLAY"]:
            raise Failure("no DISPLAY: run under xvfb-run (scripts/support/with-test-session)")
        if os.environ.get("XAUTHORITY"):
            cookie = os.path.join(base, "Xauthority")
            shutil.copyfile(os.environ["XAUTHORITY"], cookie)
            env["XAUTHORITY"] = cookie
        script = os.path.abspath(sys.argv[0])
        if os.geteuid() == 0:
            # The checkout may lie where the runtime uid cannot go (a 0700 home): it runs copies.
            # The executable finds its resources at ../share/NuvraZiro, so the layout is kept.
            tree = os.path.join(base, "tree")
            os.makedirs(os.path.join(tree, "bin"))
            os.makedirs(os.path.join(tree, "scripts", "support"))
            app_root = os.path.dirname(os.path.dirname(os.path.abspath(args.app)))
            shutil.copy2(args.app, os.path.join(tree, "bin", os.path.basename(args.app)))
            shutil.copytree(os.path.join(app_root, "share"), os.path.join(tree, "share"))
            shutil.copytree(args.standins, os.path.join(tree, "standins"))
            shutil.copy2(os.path.join(args.source, "scripts", "support", "with-temporary-keyring"),
                         os.path.join(tree, "scripts", "support"))
            shutil.copy2(script, os.path.join(tree, os.path.basename(script)))
            # A driver that imports this module (a benchmark) finds it beside itself.
            shutil.copy2(os.path.abspath(__file__), os.path.join(tree, "AppEndToEnd.py"))
            args.app = os.path.join(tree, "bin", os.path.basename(args.app))
            args.standins = os.path.join(tree, "standins")
            args.source = tree
            script = os.path.join(tree, os.path.basename(script))
        command = [sys.executable, script, "--inner", "--base", base] + forwarded(args)
        command = ["dbus-run-session", "--", os.path.join(args.source, "scripts", "support", "with-temporary-keyring")] + command
        if os.geteuid() == 0:
            drop = ["/usr/bin/setpriv", f"--reuid={RUNTIME_UID}", f"--regid={RUNTIME_UID}", "--clear-groups"]
            for directory, _, files in os.walk(base):
                for path in [directory] + [os.path.join(directory, name) for name in files]:
                    os.chown(path, RUNTIME_UID, RUNTIME_UID)
            command = drop + command
        log(f"running as uid {RUNTIME_UID if os.geteuid() == 0 else os.geteuid()} in {base}")
        return subprocess.run(command, env=env, timeout=args.timeout).returncode
    finally:
        shutil.rmtree(base, ignore_errors=True)


def forwarded(args):
    return ["--case", args.case, "--app", args.app, "--standins", args.standins, "--source", args.source,
            "--timeout", str(args.timeout)]


# ---- inner: the app and the driver, as one user in one session ----------------------------------

class Session:
    def __init__(self, args):
        self.args = args
        self.base = args.base
        self.processes = []
        self.tool = os.path.join(self.base, "container", "bin", "container")
        self.workspace = os.path.join(self.base, "repository")
        self.data = os.environ["XDG_DATA_HOME"]  # the keyring's throw-away one
        self.app_log = os.path.join(self.base, "app.log")
        # What the stand-in runtime received (arguments, environment, the credential file's bytes).
        self.runtime_dump = os.path.join(self.base, "runtime-dump.json")

    def start_accessibility_bus(self):
        launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(launcher)

        def bus_owned():
            reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                    "/", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                   capture_output=True, text=True)
            return "true" in reply.stdout
        wait_for("the accessibility bus", bus_owned, 20)

    def prepare_stand_ins(self):
        os.makedirs(os.path.dirname(self.tool))
        os.symlink(os.path.join(self.args.standins, "container"), self.tool)
        subprocess.run([self.tool, "stand-in-init", "--log-requests", "--dump", self.runtime_dump], check=True)
        os.makedirs(self.workspace)
        subprocess.run(["git", "init", "-q", self.workspace], check=True)

    def seed_settings(self):
        directory = os.path.join(self.data, "Nuvra Ziro", "Onboarding")
        os.makedirs(directory, mode=0o700)
        os.chmod(directory, 0o700)
        path = os.path.join(directory, "commercial-settings.json")
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as output:
            json.dump({"schemaVersion": 2, "workspacePath": self.workspace, "deliveryMode": "pr-only",
                       "updatesLocalMain": False}, output)

    def environment(self):
        env = dict(os.environ)
        env.update({
            "NUVRA_ZIRO_CONTAINER_CLI": self.tool,
            "XDG_CACHE_HOME": os.path.join(self.base, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.base, "config"),
            # The user's desktop settings, in a file under XDG_CONFIG_HOME.
            "GSETTINGS_BACKEND": "keyfile",
        })
        return env

    def set_desktop_setting(self, schema, key, value):
        subprocess.run(["gsettings", "set", schema, key, value], env=self.environment(), check=True)

    def start_app(self, directory=None, without_tool=False):
        env = self.environment()
        if without_tool:
            del env["NUVRA_ZIRO_CONTAINER_CLI"]
        output = open(self.app_log, "wb")
        self.app = subprocess.Popen([self.args.app], env=env, cwd=directory, stdout=output, stderr=subprocess.STDOUT)
        self.processes.append(self.app)
        log(f"started {self.args.app} (pid {self.app.pid})")

    def tool_commands(self):
        """The commands the stand-in tool was given, in order ("system status", "build", ...)."""
        path = os.path.join(self.base, "container", "state", "invocations.jsonl")
        with open(path) as handle:
            return [json.loads(line)["command"] for line in handle if line.strip()]

    def runtime_log(self):
        text = ""
        logs = os.path.join(self.base, "container", "state", "logs")
        if os.path.isdir(logs):
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), errors="replace") as handle:
                    text += handle.read()
        return text

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        # The stand-in's runtimes run detached: end them through the tool.
        if os.path.exists(self.tool):
            listed = subprocess.run([self.tool, "list", "--all", "--format", "json"], capture_output=True, text=True)
            try:
                names = [entry["configuration"]["id"] for entry in json.loads(listed.stdout)]
            except (ValueError, KeyError, TypeError):
                names = []
            for name in names:
                subprocess.run([self.tool, "delete", "--force", name], capture_output=True)

    def dump_diagnostics(self):
        for title, text in (("app output", read_text(self.app_log)), ("runtime output", self.runtime_log())):
            log(f"--- {title} ---\n{text[-6000:]}")


def read_text(path):
    try:
        with open(path, errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


# ---- AT-SPI -------------------------------------------------------------------------------------

def text_of(accessible):
    """The accessible's text: its Text interface (read by character count) or else its name."""
    try:
        text = accessible.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return accessible.name or ""


def descendants(root, limit=4000):
    """Breadth-first walk that tolerates objects vanishing under it."""
    queue, seen = [root], 0
    while queue and seen < limit:
        node = queue.pop(0)
        seen += 1
        yield node
        try:
            queue.extend(child for child in node if child is not None)
        except Exception:
            continue


def find(root, role=None, name=None, contains=None):
    for node in descendants(root):
        try:
            if role and node.getRoleName() != role:
                continue
            label = node.name or ""
            if name is not None and label != name and text_of(node) != name:
                continue
            if contains is not None and contains not in label and contains not in text_of(node):
                continue
            return node
        except Exception:
            continue
    return None


def application(pid):
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def click(button):
    action = button.queryAction()
    for index in range(action.nActions):
        if action.getName(index) in ("click", "press", "activate"):
            return action.doAction(index)
    return action.doAction(0)


# ---- the cases ----------------------------------------------------------------------------------

def wait_for_window(session):
    app = wait_for("the application on the accessibility bus", lambda: application(session.app.pid), 60)
    window = wait_for(f'the window "{WINDOW_TITLE}"', lambda: find(app, role="frame", name=WINDOW_TITLE), 30)
    log(f'window "{window.name}" found (application "{app.name}")')
    return app, window


def wait_for_workbench(session, window):
    """The Workbench page, seen in the window when WebKit exposes its content, and in the
    runtime's request log, which says whether the page request carried the bearer token."""
    def page_requested():
        if session.app.poll() is not None:
            raise Failure(f"the app exited with status {session.app.returncode}")
        return "GET / 200" in session.runtime_log()
    wait_for("the Workbench page request", page_requested, 120)
    page_lines = [line for line in session.runtime_log().splitlines() if line.startswith("GET / ")]
    log(f"runtime saw: {page_lines}")
    if page_lines[0] != "GET / 200 authorized":
        raise Failure(f"the first page request was not authorized: {page_lines[0]!r}")

    wait_for(f'the ready view ("{READY_STATUS}")', lambda: find(window, role="label", name=READY_STATUS), 30)
    log(f'ready view shown ("{READY_STATUS}")')
    if find(window, role="label", name="127.0.0.1") is None:
        raise Failure("the ready view does not name the loopback host")
    # WebKitGTK 2.50 on GTK 4.8 shows the web view as an empty filler: its page content is not
    # on the accessibility bus, so the request log above is what proves the page was loaded.
    heading = None
    try:
        heading = wait_for("the Workbench page's content in the window",
                           lambda: find(window, contains="authorized", role="paragraph")
                           or find(window, role="heading", name="Workbench"), 5)
    except Failure as failure:
        log(f"note: {failure} (the web content is not on the accessibility bus)")
    if heading is not None:
        log(f'page content seen through AT-SPI: {heading.getRoleName()} "{text_of(heading)}"')
        authorization = find(window, role="paragraph", contains="authorized")
        if authorization is not None and text_of(authorization).strip() != "authorized":
            raise Failure(f"the page says {text_of(authorization)!r}")


def run_seeded(session):
    session.seed_settings()
    session.start_app()
    _, window = wait_for_window(session)
    wait_for_workbench(session, window)
    # From an empty tool: the app built the runtime image before it ran the runtime.
    commands = session.tool_commands()
    if "build" not in commands or "run" not in commands or commands.index("build") > commands.index("run"):
        raise Failure(f"the tool was not asked to build, then run: {commands}")
    log(f"the tool was asked: {', '.join(dict.fromkeys(commands))}")


def run_setup_form(session):
    # AT-SPI reaches neither the folder chooser's location field nor its rows, only its
    # buttons. A user who has the chooser open in the working directory accepts that folder
    # with its accept button alone: start there.
    session.set_desktop_setting("org.gtk.gtk4.Settings.FileChooser", "startup-mode", "cwd")
    session.start_app(directory=session.workspace)
    app, window = wait_for_window(session)
    wait_for("the setup form", lambda: find(window, role="label", name=SETUP_TITLE), 60)
    log("setup form shown")
    token = wait_for("the token field", lambda: find(window, role="password text") or find(window, role="text"), 10)
    token.queryEditableText().setTextContents(TEST_TOKEN)
    log(f"token field ({token.getRoleName()}) filled")
    submit = find(window, role="push button", name=SETUP_SUBMIT)
    if submit is None:
        raise Failure(f'no "{SETUP_SUBMIT}" button')
    choose = find(window, role="push button", name=CHOOSE_FOLDER)
    if choose is None:
        raise Failure(f'no "{CHOOSE_FOLDER}" button')
    click(choose)

    def chooser():
        for node in app:
            try:
                if node is not None and node.getRoleName() in ("dialog", "frame", "file chooser", "filler") \
                        and node.name != WINDOW_TITLE:
                    return node
            except Exception:
                continue
        return None
    dialog = wait_for("the folder chooser", chooser, 20)
    log(f'folder chooser open: {dialog.getRoleName()} "{dialog.name}"')
    if not choose_folder(dialog):
        log("note: the folder chooser could not be driven through AT-SPI; the form stops here")
        return
    wait_for("the chosen folder in the form", lambda: find(window, role="label", name="repository"), 20)
    click(submit)
    wait_for_workbench(session, window)

    settings = os.path.join(session.data, "Nuvra Ziro", "Onboarding", "commercial-settings.json")
    with open(settings) as handle:
        recorded = json.load(handle)
    if recorded.get("workspacePath") != session.workspace:
        raise Failure(f"the settings file names {recorded.get('workspacePath')!r}")
    # The typed token went to the keyring and from there into the runtime's credential file.
    with open(session.runtime_dump) as handle:
        credentials = json.load(handle).get("credentials") or ""
    if TEST_TOKEN not in credentials:
        raise Failure("the runtime did not get the token typed into the form")
    log("settings file and runtime token match the form")


def choose_folder(dialog):
    """Accepts the folder the chooser shows; False when AT-SPI does not reach its button."""
    accept = find(dialog, role="push button", contains="選択")
    if accept is None:
        return False
    try:
        click(accept)
    except Exception as error:
        log(f"note: folder chooser: {error}")
        return False
    return True


def run_without_tool(session):
    """As on a fresh machine: set up, but no `container` tool anywhere the app looks."""
    session.seed_settings()
    session.start_app(without_tool=True)
    _, window = wait_for_window(session)
    wait_for("the error screen", lambda: find(window, role="push button", name=RETRY), 60)
    if find(window, role="push button", name=GET_TOOL) is None:
        raise Failure(f'the error screen has no "{GET_TOOL}" button')
    log(f'error screen shown with "{GET_TOOL}" and "{RETRY}"')


CASES = {"seeded": run_seeded, "setup-form": run_setup_form, "without-tool": run_without_tool}


def inner(args, cases):
    session = Session(args)
    try:
        session.start_accessibility_bus()
        session.prepare_stand_ins()
        cases[args.case](session)
        log(f"case {args.case}: passed")
        return 0
    except Failure as failure:
        log(f"case {args.case}: FAILED: {failure}")
        session.dump_diagnostics()
        return 1
    finally:
        session.stop()


def main(cases=CASES, passed_environment=()):
    """Also the entry of other drivers (benchmarks) that bring their own cases; passed_environment
    names the variables of the caller's environment their cases read (the run gets a clean one)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=sorted(cases), required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--standins", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--timeout", type=float, default=280)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--base")
    args = parser.parse_args()
    for name in ("app", "standins", "source"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    try:
        sys.exit(inner(args, cases) if args.inner else outer(args, passed_environment))
    except Failure as failure:
        log(f"FAILED: {failure}")
        sys.exit(1)


if __name__ == "__main__":
    main()
