#!/usr/bin/env python3
"""The embedded front-end in the real program as a user drives it: the
server list, a server's round from the form to the log view, and the
configuration editor.
"""

import glob
import json
import os
import tempfile
import time
import unittest

from harness import (APP, App, XKeyboard, colours, figure, free_port, http_status, http_text, open_page,
                     page_picture, process_alive, run_round, screen_showing, server_record, site,
                     wait_shown_and_focused, wait_until, main)


class FrontEndTest(unittest.TestCase):
    """The embedded front-end in the real program: the list from a real
    servers.json, its files and font from the application's own origin,
    its event subscriptions, and the splash giving way after two seconds."""

    def test_server_list_in_the_program(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        ports = [free_port(), free_port()]
        records = [server_record("one", "First Site", site(os.path.join(root, "one"), ports[0])),
                   server_record("two", "Second Site", site(os.path.join(root, "two"), ports[1]))]
        app = App("frontend", servers=records)
        run_round(self, root, app, ports)

    def run_scenario(self, app, ports):
        created_us = wait_until(lambda: app.state("main").get("created_us"), what="main created")

        def rendered():
            """Since when the page has been loading, once the list shows."""
            try:
                return app.eval("main", "return document.querySelectorAll('.server-card').length === 2 "
                                        "&& {since_navigation: performance.now()}")
            except AssertionError:
                return None  # no page yet

        seen = wait_until(rendered, interval=0.01, what="the list")
        figure("main window created to list rendered (ms)", round((time.monotonic_ns() // 1000 - created_us) / 1000))
        figure("page navigation start to list rendered (ms)", round(seen["since_navigation"]))

        page = app.eval("main", """
            const script = document.querySelector('script[type="module"]');
            const bytes = (await (await fetch(script.src)).arrayBuffer()).byteLength;
            await document.fonts.load('400 16px "Open Sans"');
            return {
                title: document.title,
                script: script.src,
                bytes,
                names: [...document.querySelectorAll('.server-name')].map((e) => e.textContent),
                dots: [...document.querySelectorAll('.status-indicator')].map((e) => e.title),
                font: getComputedStyle(document.body).fontFamily,
                fonts: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Open Sans')
                    .map((f) => f.status),
                sheets: [...document.styleSheets].map((s) => s.href).filter((h) => h),
            };
        """)
        figure("entry script (bytes)", page["bytes"])
        self.assertEqual(page["title"], "Tessel Manager")
        self.assertTrue(page["script"].startswith("tessel://localhost/assets/"), page["script"])
        self.assertEqual(page["names"], ["First Site", "Second Site"])
        self.assertEqual(page["dots"], ["Stopped", "Stopped"])
        self.assertTrue(page["font"].startswith(("Open Sans", '"Open Sans"')), page["font"])
        # The font file is loaded from the application's own origin (the
        # style sheet names it by path), which a module script with
        # "crossorigin" and the font's CORS load both need.
        self.assertEqual(page["fonts"], ["loaded"])
        self.assertEqual(len(page["sheets"]), 1)
        self.assertTrue(page["sheets"][0].startswith("tessel://localhost/assets/"), page["sheets"])

        # close_splash two seconds after the page started: main shown.
        wait_until(lambda: app.state("main")["visible"], interval=0.01, what="main shown")
        shown_ms = (time.monotonic_ns() // 1000 - created_us) / 1000
        figure("main window created to shown by close_splash (ms)", round(shown_ms))
        self.assertGreaterEqual(shown_ms, 2000)
        self.assertNotIn("splashscreen", app.request("windows"))
        app.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        main = app.state("main")
        pixel = screen_showing(app, "frontend-list", (main["x"], main["y"], 800, 600), 5)
        self.assertGreater(colours(pixel, main["x"], main["y"], 800, 600), 5, "the list shows in the main window")

        # The page's own subscriptions: a start made outside the list reaches
        # it as "server-status" (the list reloads), and the server's output
        # is delivered as "server-output".
        self.assertEqual(sorted(set(main["listening"])), ["server-output", "server-status"])
        before = main["deliveries"]
        self.assertEqual(app.invoke("main", "start_server", {"id": "two"}), {"ok": None})
        wait_until(lambda: app.eval("main", "return [...document.querySelectorAll('.status-indicator')]"
                                            ".map((e) => e.title)") == ["Stopped", "Running"],
                   what="the list reloaded on server-status")
        wait_until(lambda: http_status(ports[1]) == 200, what="quarlet answering")
        wait_until(lambda: app.state("main")["deliveries"] >= before + 2, what="output delivered")
        self.assertIn(f"localhost:{ports[1]}", app.eval("main", "return document.body.innerText"))
        app.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        time.sleep(0.3)
        app.screenshot("frontend-list-running")
        self.assertEqual(app.exit(0), 0)


def read_json(path):
    with open(path) as f:
        return json.load(f)


TIME_OF_DAY = r"^\d{1,2}:\d{2}:\d{2}( [AP]M)?$"


class ServerLifecycleTest(unittest.TestCase):
    """A user's round in the real program: a server created in the form
    (its record and folder on disk), started from the list, its output in
    the log view as it comes, stopped; then logon start switched on and off
    in the settings view. One program run."""

    def test_create_start_watch_stop_and_settings(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        # The folder above is a site of its own, on another port: a dot in
        # the new folder's name must not make it a file of that site.
        with open(os.path.join(root, "webconfig.toml"), "w") as f:
            f.write(f'[server]\naddress = ""\nport = {free_port()}\n')
        app = App("lifecycle")
        run_round(self, root, app, os.path.join(root, "new.example.com"))

    def run_scenario(self, app, folder):
        open_page(app)
        servers_file = os.path.join(app.manager_dir, "servers.json")
        above = os.path.dirname(folder)
        with open(os.path.join(above, "webconfig.toml")) as f:
            above_config = f.read()

        def above_untouched():
            self.assertEqual(sorted(os.listdir(above)), sorted([os.path.basename(folder), "webconfig.toml"]))
            with open(os.path.join(above, "webconfig.toml")) as f:
                self.assertEqual(f.read(), above_config)

        # The form: a name and a folder that does not exist yet, no
        # configuration file name.
        app.eval("main", """
            __e2e.click('.empty-state button', 'Configure First Server');
            await __e2e.waitFor(() => __e2e.find('.view-header h3', 'Create New Server'), 'the form');
            __e2e.setInput('name', 'Form Site');
            __e2e.setInput('path', %s);
            await __e2e.frames();
        """ % json.dumps(folder))
        form = app.eval("main", "return [...document.querySelectorAll('.form-input')].map((i) => [i.name, i.value])")
        self.assertEqual(form, [["name", "Form Site"], ["path", folder], ["config_path", ""]])
        self.assertGreater(page_picture(app, "app-server-form"), 5)
        before_ms = int(time.time() * 1000)
        app.eval("main", """
            __e2e.click('button[type=submit]', 'Create Server');
            await __e2e.waitFor(() => __e2e.card('Form Site'), 'the new card');
        """)

        records = read_json(servers_file)
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual(list(record), ["id", "name", "path", "config_path", "auto_start", "verbose"])
        self.assertEqual({k: v for k, v in record.items() if k != "id"},
                         {"name": "Form Site", "path": folder, "config_path": "webconfig.toml",
                          "auto_start": False, "verbose": False})
        self.assertTrue(record["id"].isdigit() and before_ms - 60000 <= int(record["id"]) <= before_ms, record["id"])
        config = os.path.join(folder, "webconfig.toml")
        with open(config) as f:
            template = f.read()
        self.assertIn("Form Site", template)
        self.assertIn("port = 8080\n", template)
        self.assertTrue(os.path.isfile(os.path.join(folder, "index.html")))
        card = app.eval("main", "return __e2e.card('Form Site').innerText")
        self.assertIn("Config: webconfig.toml", card)
        self.assertIn("localhost:8080", card)
        above_untouched()

        # A free port instead of the template's, which may be taken.
        port = free_port()
        with open(config, "w") as f:
            f.write(template.replace("port = 8080\n", f"port = {port}\n"))

        # The test listens to the output as well, to know when the page has
        # the serving line: the log view opened before any line has come
        # shows the day's log file instead, as history.
        app.eval("main", """
            window.__output = [];
            const bridge = window.__TESSEL_BRIDGE__;
            await bridge.invoke('plugin:event|listen', {event: 'server-output', target: {kind: 'Any'},
                handler: bridge.transformCallback((e) => window.__output.push(e.payload.line), false)});
        """)
        app.eval("main", """
            __e2e.click('button[title="Start Server"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.card('Form Site').querySelector('.status-indicator').title === 'Running'
                && __e2e.card('Form Site').innerText.includes('localhost:%d'), 'the card running');
        """ % port)
        wait_until(lambda: http_status(port) == 200, what="quarlet answering")
        self.assertIn("<title>Form Site</title>", http_text(port, "/"))
        above_untouched()
        pids = app.request("children")
        self.assertEqual(len(pids), 1)

        # The log view: the serving line, then a request made while it shows.
        serving = f"Serving at http://localhost:{port}"
        # "View Logs" shows the stored list once the page has stored the
        # line (a moment after its handler has seen it); a click before
        # that loads the history in its place.
        app.eval("main", "await __e2e.waitFor(() => window.__output.includes(%s), 'the serving line delivered');"
                 "await __e2e.frames();" % json.dumps(serving))
        lines_script = """
            return [...document.querySelectorAll('.terminal .log-line')].map((line) => ({
                prefix: line.firstChild.textContent, line: line.textContent.slice(line.firstChild.textContent.length),
                err: line.classList.contains('log-err')}));
        """
        app.eval("main", """
            __e2e.click('button[title="View Logs"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.find('.view-header h3', 'Logs: Form Site'), 'the log view');
            await __e2e.waitFor(() => __e2e.find('.log-line', %s), 'the serving line');
        """ % json.dumps(serving))
        shown_before = len(app.eval("main", lines_script))
        self.assertEqual(http_status(port, "/seen-live"), 404)
        app.eval("main", "await __e2e.waitFor(() => __e2e.find('.log-line', 'GET /seen-live'), 'the live line');")
        lines = app.eval("main", lines_script)
        self.assertGreater(len(lines), shown_before)
        texts = [entry["line"] for entry in lines]
        at = {text: i for i, text in enumerate(texts)}
        self.assertLess(at[serving], next(i for i, t in enumerate(texts) if "GET /seen-live" in t))
        for entry in lines:
            self.assertRegex(entry["prefix"], TIME_OF_DAY)  # live lines, none from the history
            self.assertFalse(entry["err"], entry)
        self.assertGreater(page_picture(app, "app-log-view"), 5)

        # Stopped from the list: the child is gone, the lines stay.
        app.eval("main", """
            __e2e.click('button[title="Back to Dashboard"]');
            await __e2e.waitFor(() => __e2e.card('Form Site'), 'the list');
            __e2e.click('button[title="Stop Server"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.card('Form Site').querySelector('.status-indicator').title === 'Stopped',
                'the card stopped');
        """)
        wait_until(lambda: not process_alive(pids[0]), what="quarlet ended")
        self.assertEqual(app.request("children"), [])
        self.assertIsNone(http_status(port))
        app.eval("main", """
            __e2e.click('button[title="View Logs"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.find('.log-line', 'GET /seen-live'), 'the lines again');
        """)
        self.assertEqual([e["line"] for e in app.eval("main", lines_script)][:len(texts)], texts)
        day = time.strftime("%Y-%m-%d")
        with open(os.path.join(app.manager_dir, "Form Site", day, "tessel_sever.log")) as f:
            self.assertIn(serving + "\n", f.read())

        # Settings: the version, and logon start switched on and off.
        entry = os.path.join(app.config, "autostart", "Tessel Manager.desktop")
        settings_file = os.path.join(app.manager_dir, "settings.json")
        footer = app.eval("main", """
            __e2e.click('button[title="Back to Dashboard"]');
            await __e2e.waitFor(() => __e2e.card('Form Site'), 'the list');
            __e2e.click('button[title="Application Settings"]');
            const known = () => [__e2e.innermost('div', 'Tessel Manager v')].find((e) => e && !e.textContent.endsWith('...'));
            return (await __e2e.waitFor(known, 'the version')).innerText;
        """)
        self.assertEqual(footer, "Tessel Manager v0.1.10")
        self.assertFalse(os.path.exists(entry))
        switch = """
            const box = document.querySelector('input[aria-label="Start with System"]');
            box.click();
            await __e2e.waitFor(() => !box.disabled && box.checked === %s, 'the switch settled');
            return __e2e.innermost('div', 'Last saved')?.innerText ?? null;
        """
        last_saved = app.eval("main", switch % "true")
        self.assertRegex(last_saved or "", r"^LAST SAVED [A-Z]{3} \d{1,2}, \d{4}, \d{2}:\d{2}:\d{2} [AP]M$")
        with open(entry) as f:
            self.assertIn(f'Exec="{os.path.realpath(APP)}"\n', f.read())
        self.assertTrue(read_json(settings_file)["autostart"])
        self.assertGreater(page_picture(app, "app-settings"), 5)
        app.eval("main", switch % "false")
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(read_json(settings_file)["autostart"])
        self.assertEqual([m for m in app.eval("main", "return __e2e.messages")], [])
        self.assertEqual(app.exit(0), 0)


def dist_assets(pattern):
    """Paths below the front-end's build folder that match the pattern."""
    dist = os.environ.get("TESSEL_FRONTEND_DIST", "")
    found = sorted(glob.glob(os.path.join(dist, pattern)))
    if not found:
        raise AssertionError(f"no {pattern} in the front-end build {dist!r} (TESSEL_FRONTEND_DIST)")
    return found


class ConfigEditorTest(unittest.TestCase):
    """The configuration editor in the real program: the bundled editor
    chunk, its worker, style sheet and icon font from the application's
    origin; an error typed and fixed, the badge and Save; the file on disk
    holding the editor's text; keys from the X server typed over backward
    and forward selections; Back with unsaved changes asks, and leaving
    drops them. One program run."""

    def test_edit_check_and_save_a_configuration(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        folder = site(root, free_port())
        app = App("editor", servers=[server_record("s1", "Edited Site", folder)])
        run_round(self, root, app, os.path.join(folder, "webconfig.toml"))

    # Opens the editor view from the card and waits until the editor shows
    # the file's text and takes input; the time from the click, in the page.
    OPEN = """
        const first = %s;
        const start = performance.now();
        __e2e.click('button[title="Edit Config File"]', undefined, __e2e.card('Edited Site'));
        await __e2e.waitFor(() => {
            const input = document.querySelector('.monaco-editor textarea');
            const lines = document.querySelector('.monaco-editor .view-lines');
            return input && !input.readOnly && getComputedStyle(input).visibility !== 'hidden'
                && lines && lines.textContent.replace(/\\u00a0/g, ' ').startsWith(first);
        }, 'an editable editor');
        return performance.now() - start;
    """

    # What is selected from the end of the port's line (line 3) with which
    # keys, what is typed over it, and the line then.
    SELECTIONS = [
        ("the port, backward", ["ctrl+shift+left"], "9090", "port = 9090"),
        ("four characters, backward", ["shift+left"] * 4, "7070", "port = 7070"),
        ("the port, forward", ["ctrl+left", "ctrl+shift+right"], "5050", "port = 5050"),
        ("the line, backward", ["shift+home"], "6060", "6060"),
    ]

    def type_over_selections(self, app, keyboard):
        app.eval("main", "__editor().focus();")
        for what, keys, typed, line in self.SELECTIONS:
            keyboard.press("ctrl+home", "down", "down", "end", *keys)
            keyboard.type(typed)
            shown = app.eval("main", """
                const line = () => __editor().getModel().getLineContent(3);
                await __e2e.waitFor(() => line() === %s, 'the line', 10000).catch(() => {});
                return line();
            """ % json.dumps(line))
            self.assertEqual(shown, line, what)

    def run_scenario(self, app, config):
        with open(config) as f:
            original = f.read()
        port_line = original.splitlines()[2]
        chunk = os.path.basename(dist_assets("assets/monacoCore-*.js")[0])
        worker = os.path.basename(dist_assets("assets/editor.worker-*.js")[0])
        open_page(app)
        # A user opens it in the shown window (a hidden page draws no frames).
        wait_until(lambda: app.state("main")["visible"], what="main shown")

        first_ms = app.eval("main", self.OPEN % json.dumps(original.splitlines()[0]))
        figure("editor view opened to editable editor, first opening (ms)", round(first_ms))
        # The page reaches the editor through the chunk's module, which the
        # page has loaded once: an import of the same address is that module.
        app.eval("main", "window.__editor = () => __e2e.api.editor.getEditors()[0];"
                         "__e2e.api = (await import('/assets/%s')).default;" % chunk)
        state = app.eval("main", """
            await __e2e.sleep(400);  // the first check, 300 ms after the editor is ready
            const model = __editor().getModel();
            return {text: model.getValue(), language: model.getLanguageId(),
                    markers: __e2e.api.editor.getModelMarkers({owner: 'toml-validator'}).length,
                    badge: document.querySelector('.view-header span')?.textContent ?? null,
                    save: document.querySelector('.view-header button').disabled};
        """)
        self.assertEqual(state, {"text": original, "language": "toml", "markers": 0, "badge": None, "save": False})

        # The worker starts from the application's origin: the editor did
        # not fall back to the page's thread, and a worker made from the same
        # file reports that its code has loaded.
        loaded = app.eval("main", """
            const messages = __e2e.messages.filter((m) => /worker/i.test(m.text));
            const worker = new Worker('/assets/%s', {type: 'module'});
            const ready = await new Promise((resolve) => {
                worker.onmessage = (e) => resolve(e.data);
                worker.onerror = (e) => resolve('error: ' + e.message);
                setTimeout(() => resolve('silent'), 10000);
            });
            worker.terminate();
            return {messages, ready};
        """ % worker)
        self.assertEqual(loaded, {"messages": [], "ready": "tessel-editor-worker-ready"})

        # The chunk's style sheet and the icon font, and the content types
        # of what the origin serves.
        styles = app.eval("main", """
            const sheet = [...document.styleSheets].find((s) => /\\/assets\\/monacoCore-[^/]*\\.css$/.test(s.href ?? ''));
            await document.fonts.load('16px codicon');
            const types = {};
            for (const path of ['/assets/%s', '/assets/%s', sheet.href, '/fonts/OpenSans-Variable.woff2',
                                [...document.styleSheets].find((s) => s.href && s.href !== sheet.href).href]) {
                types[path.split('.').pop()] = (await fetch(path)).headers.get('content-type');
            }
            const codicon = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'codicon');
            return {rules: sheet.cssRules.length, codicon: codicon.map((f) => f.status),
                    editorPosition: getComputedStyle(document.querySelector('.monaco-editor')).position, types};
        """ % (chunk, worker))
        self.assertGreater(styles["rules"], 100)
        self.assertEqual(styles["codicon"], ["loaded"])
        self.assertEqual(styles["editorPosition"], "relative")
        self.assertEqual(styles["types"], {"js": "text/javascript", "css": "text/css", "woff2": "font/woff2"})
        ttf = app.eval("main", """
            const face = [...document.fonts].find((f) => f.family.replace(/"/g, '') === 'codicon');
            const sheet = [...document.styleSheets].find((s) => /monacoCore/.test(s.href ?? ''));
            const rule = [...sheet.cssRules].find((r) => r instanceof CSSFontFaceRule && /codicon/.test(r.cssText));
            const address = new URL(/url\\(["']?([^"')]+)/.exec(rule.style.getPropertyValue('src'))[1], sheet.href);
            return {origin: address.origin, type: (await fetch(address)).headers.get('content-type'), face: !!face};
        """)
        self.assertEqual(ttf, {"origin": "tessel://localhost", "type": "font/ttf", "face": True})

        # An error typed at the end: the badge, Save disabled.
        type_text = """
            const input = document.querySelector('.monaco-editor textarea');
            input.focus();
            for (const [kind, text] of %s) {
                if (!document.execCommand(kind, false, text)) throw new Error('not done: ' + kind);
                await __e2e.frames();
            }
        """
        app.eval("main", """
            const model = __editor().getModel();
            const last = model.getLineCount();
            __editor().setPosition({lineNumber: last, column: model.getLineMaxColumn(last)});
        """)
        app.eval("main", type_text % json.dumps([["insertText", "cache = maybe"]]))
        error = app.eval("main", """
            await __e2e.waitFor(() => __e2e.find('.view-header span', 'FIX ERRORS'), 'the badge');
            await __e2e.frames();  // the editor draws its markers
            return {save: document.querySelector('.view-header button').disabled,
                    markers: __e2e.api.editor.getModelMarkers({owner: 'toml-validator'}).map((m) =>
                        [m.message, m.severity, m.startLineNumber, m.startColumn, m.endColumn]),
                    squiggles: document.querySelectorAll('.monaco-editor .squiggly-error').length};
        """)
        line = len(original.splitlines()) + 1
        self.assertEqual(error, {"save": True, "markers": [["Expected boolean value", 8, line, 8, 14]], "squiggles": 1})
        self.assertGreater(page_picture(app, "app-config-error"), 5)

        # Fixed: five characters taken back, the right value typed.
        app.eval("main", type_text % json.dumps([["delete", None]] * 5 + [["insertText", "true"]]))
        fixed = app.eval("main", """
            await __e2e.waitFor(() => !document.querySelector('.view-header span')
                && !document.querySelector('.view-header button').disabled, 'no badge');
            return __editor().getValue();
        """)
        self.assertEqual(fixed, original + "cache = true")
        self.assertGreater(page_picture(app, "app-config-fixed"), 5)

        app.eval("main", """
            __e2e.click('.view-header button', 'Save Changes');
            await __e2e.waitFor(() => __e2e.card('Edited Site'), 'the list after saving');
        """)
        with open(config) as f:
            self.assertEqual(f.read(), fixed)

        # A second opening: the chunk is there already, the saved text shows.
        second_ms = app.eval("main", self.OPEN % json.dumps(original.splitlines()[0]))
        figure("editor view opened to editable editor, second opening (ms)", round(second_ms))
        self.assertEqual(app.eval("main", "return __editor().getValue()"), fixed)
        self.assertEqual([m for m in app.eval("main", "return __e2e.messages")], [])

        # Keys from the keyboard, through the X server: each replaces what
        # was selected from the end of the port's line, backward or forward.
        wait_shown_and_focused(app, "main focused")
        keyboard = XKeyboard(app)
        try:
            self.type_over_selections(app, keyboard)
            # Back with those changes asks; Enter takes the default, which stays.
            app.eval("main", "__e2e.click('button[title=\"Back to Dashboard\"]');"
                             "await __e2e.waitFor(() => __e2e.find('.dialog-box'), 'the question');")
            question = app.eval("main", """
                await Promise.all(document.getAnimations().map((a) => a.finished));
                await __e2e.frames();
                return {title: document.querySelector('.dialog-title').textContent,
                        buttons: [...document.querySelectorAll('.dialog-box button')].map((b) => b.textContent),
                        focused: document.activeElement.textContent};
            """)
            self.assertEqual(question,
                             {"title": "Unsaved Changes", "buttons": ["Cancel", "Confirm"], "focused": "Cancel"})
            self.assertGreater(page_picture(app, "app-config-leave"), 5)
            keyboard.press("enter")
        finally:
            keyboard.close()
        stayed = app.eval("main", """
            await __e2e.waitFor(() => !document.querySelector('.dialog-overlay'), 'the question gone');
            return {view: document.querySelector('.view-header h3')?.textContent ?? null, text: __editor().getValue()};
        """)
        self.assertEqual(stayed, {"view": "Editing: Edited Site config.toml", "text": fixed.replace(port_line, "6060")})
        # Confirm leaves, and the file keeps what was saved.
        app.eval("main", """
            __e2e.click('button[title="Back to Dashboard"]');
            await __e2e.waitFor(() => __e2e.find('.dialog-box'), 'the question');
            __e2e.click('.dialog-box button', 'Confirm');
            await __e2e.waitFor(() => __e2e.card('Edited Site'), 'the list');
        """)
        with open(config) as f:
            self.assertEqual(f.read(), fixed)
        # The editor cancels its pending work when it goes; the page drops those.
        cancelled = {"level": "unhandled", "text": "Canceled: Canceled"}
        self.assertEqual([m for m in app.eval("main", "return __e2e.messages") if m != cancelled], [])

        # Their compressed sizes are the front-end bench's figures.
        for pattern in ("assets/monacoCore-*.js", "assets/monacoCore-*.css", "assets/editor.worker-*.js",
                        "assets/codicon-*.ttf", "assets/index-*.js"):
            figure(f"{pattern} (bytes)", os.path.getsize(dist_assets(pattern)[0]))
        self.assertEqual(app.exit(0), 0)


if __name__ == "__main__":
    main()
