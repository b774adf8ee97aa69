#!/usr/bin/python3
"""Every answer of relayctl serve --http against the API's own document
(openapi.json, as the server serves it): requests for every operation, and
for the refusals any request may meet, each answered with a status the
document lists for that operation, and a JSON body that validates against
the schema it gives (Debian's python3-jsonschema), with Retry-After where it
says so. Against a simulated board on a ports folder of its own.

api_answers_test.py RELAYCTL SIM"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
from web_checks import ADMIN, VIEWER, check, failures, free_port, wait_until, write_users

try:
    import jsonschema
except ImportError:
    print("skipped: python3-jsonschema is not installed (scripts/packages.sh installs it)")
    sys.exit(77)

RELAYCTL, SIM = sys.argv[1], sys.argv[2]
def as_json_schema(node):
    """OpenAPI 3.0's `nullable` as JSON Schema says it: null among the types."""
    if isinstance(node, list):
        return [as_json_schema(item) for item in node]
    if not isinstance(node, dict):
        return node
    node = {key: as_json_schema(value) for key, value in node.items()}
    if node.pop("nullable", False) and "type" in node:
        node["type"] = [node["type"], "null"]
    return node


def operation_of(document, method, path):
    """The document's path template and operation for a request's path."""
    for template, item in document["paths"].items():
        pattern = "^" + re.sub(r"\{[^/]+\}", "[^/]+", template) + "$"
        if re.match(pattern, path) and method.lower() in item:
            return template, item[method.lower()]
    return None, None


work = tempfile.mkdtemp(prefix="relaypanel-api-")
ports = os.path.join(work, "relaypanel", "ports")
os.makedirs(ports)
with open(os.path.join(work, "relaypanel", "boards.toml"), "w") as config:
    config.write('[board.bench]\nport = "COM1"\n'
                 '[board.bench.relay.5]\nname = "Door"\npulse = "100ms"\n'
                 '[board.bench.scene.evening]\non = [1, 2]\noff = [5]\n'
                 '[board.bench.group.lights]\nrelays = [1, 2]\n'
                 '[[board.bench.interlock]]\nrelays = [3, 4]\n'
                 '[board.gone]\nport = "COM2"\n')
users = write_users(work)
WRONG = "Basic YWRtaW46bm8="  # admin:no
environment = dict(os.environ, XDG_CONFIG_HOME=work, RELAYPANEL_PORT="", HOME=work)
children = []

try:
    children.append(subprocess.Popen([SIM, "--link", os.path.join(ports, "com1")], env=environment,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL))
    wait_until(lambda: os.path.exists(os.path.join(ports, "com1")), 10)
    port = free_port()
    children.append(subprocess.Popen(
        [RELAYCTL, "serve", "--http", "127.0.0.1:%d" % port, "--http-users", users, "--poll", "0",
         "--history", os.path.join(work, "history.db"), "--socket", "none"],
        env=environment, stderr=open(os.path.join(work, "serve.log"), "w")))

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    check("the service listens", wait_until(listening, 20))

    def ask(method, path, body=None, login=ADMIN, headers=None, read=True):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        sent = {"Authorization": login} if login else {}
        if body is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        answer = connection.getresponse()
        data = answer.read() if read else b""
        connection.close()
        return answer.status, dict(answer.getheaders()), data

    document = json.loads(ask("GET", "/api/openapi.json")[2])
    resolver = jsonschema.RefResolver.from_schema(as_json_schema(document))

    def documented(what, method, path, body=None, login=ADMIN, headers=None, status=None, read=True):
        """Asks, and checks the answer against the document."""
        got, answer_headers, data = ask(method, path, body, login, headers, read)
        template, operation = operation_of(document, method, path.split("?")[0])
        if operation is None:
            return check("%s: %s %s is an operation of the document" % (what, method, path), False)
        if status is not None and got != status:
            return check("%s: %s %s answers %d (got %d: %s)" % (what, method, path, status, got, data[:200]), False)
        response = operation["responses"].get(str(got))
        if response is None:
            return check("%s: %d is documented for %s %s" % (what, got, method.upper(), template), False)
        response = as_json_schema(response)
        if "$ref" in response:
            response = resolver.resolve(response["$ref"])[1]
        for header in response.get("headers", {}):
            if header not in answer_headers:
                return check("%s: %d has its %s header" % (what, got, header), False)
        schema = response.get("content", {}).get("application/json", {}).get("schema")
        if schema is None or not read:
            return check("%s: %s %s %d, documented" % (what, method, path, got), True)
        try:
            jsonschema.Draft4Validator(schema, resolver=resolver).validate(json.loads(data))
            check("%s: %s %s %d, its body as documented" % (what, method, path, got), True)
        except (jsonschema.ValidationError, ValueError) as error:
            check("%s: %s %s %d, its body as documented: %s" % (what, method, path, got, str(error)[:400]), False)

    documented("the page", "GET", "/", status=200)
    documented("the server", "GET", "/api", status=200)
    documented("the document", "GET", "/api/openapi.json", status=200)
    documented("the login's access", "GET", "/api/access", status=200)
    documented("the viewer's access", "GET", "/api/access", login=VIEWER, status=200)
    documented("every board", "GET", "/api/boards", status=200)
    documented("one board", "GET", "/api/boards/bench", status=200)
    documented("a board not there", "GET", "/api/boards/gone", status=200)
    documented("no such board", "GET", "/api/boards/nope", status=404)
    documented("a relay on", "POST", "/api/boards/bench/relays/3", '{"state":"on"}', status=200)
    documented("a relay by name", "POST", "/api/boards/bench/relays/door", '{"state":"toggle"}', status=200)
    documented("a pulse", "POST", "/api/boards/bench/relays/5/pulse", "{}", status=200)
    documented("several relays", "POST", "/api/boards/bench/relays", '{"on":[1],"off":["Door"]}', status=200)
    documented("a whole state", "POST", "/api/boards/bench/relays", '{"state":"0000"}', status=200)
    documented("all off", "POST", "/api/boards/bench/all", '{"state":"off"}', status=200)
    documented("a scene", "POST", "/api/boards/bench/scenes/evening", "{}", status=200)
    documented("a group", "POST", "/api/boards/bench/groups/lights", '{"state":"off"}', status=200)
    documented("a heartbeat", "POST", "/api/boards/bench/heartbeat", "{}", status=200)
    documented("a malformed state", "POST", "/api/boards/bench/relays/3", '{"state":"up"}', status=400)
    documented("not JSON", "POST", "/api/boards/bench/relays/3", "on", status=400)
    documented("no such relay", "POST", "/api/boards/bench/relays/17", '{"state":"on"}', status=404)
    documented("no such scene", "POST", "/api/boards/bench/scenes/nope", "{}", status=404)
    documented("refused by the interlock", "POST", "/api/boards/bench/all", '{"state":"on"}', status=409)
    documented("a board not there", "POST", "/api/boards/gone/relays/1", '{"state":"on"}', status=503)
    documented("a viewer's change", "POST", "/api/boards/bench/relays/1", '{"state":"on"}', login=VIEWER, status=403)
    documented("a viewer's heartbeat", "POST", "/api/boards/bench/heartbeat", "{}", login=VIEWER, status=403)
    documented("not JSON by its type", "POST", "/api/boards/bench/relays/1", '{"state":"on"}',
               headers={"Content-Type": "text/plain"}, status=415)
    documented("a body over 4 KiB", "POST", "/api/boards/bench/relays/1", '{"state":"on","x":"%s"}' % ("x" * 5000),
               status=413)
    documented("a wrong password", "GET", "/api/boards", login=WRONG, status=401)
    documented("no login", "POST", "/api/boards/bench/all", '{"state":"off"}', login=None, status=401)
    documented("another Host", "GET", "/api/boards", headers={"Host": "elsewhere.example"}, status=421)
    documented("the history", "GET", "/api/history?limit=5", status=200)
    documented("a malformed history query", "GET", "/api/history?limit=none", status=400)
    documented("the metrics", "GET", "/metrics", status=200)
    documented("the event stream", "GET", "/api/events", status=200, read=False)
    # Failed logins of one user from one address, until the wait.
    for _ in range(20):
        if ask("GET", "/api/boards", login=WRONG)[0] == 429:
            break
    documented("too many failed logins", "GET", "/api/boards", login=WRONG, status=429)
finally:
    for child in reversed(children):
        child.send_signal(signal.SIGTERM)
    for child in children:
        try:
            child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    shutil.rmtree(work, ignore_errors=True)

print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
