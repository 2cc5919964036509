"""The Starlette application: pages, the live stream, recorded sessions, and who may see them.

    /                     the overview of every belt
    /belt/NAME            one belt's live charts
    /stream[?belt=NAME]   server-sent events: the overview (and NAME's points) every tick
    /api/history/NAME     NAME's points of the last quarter of an hour
    /sessions             the captures in --captures DIR; /sessions/FILE opens FILE's report
    /login                asks for the token when one is set

The live stream is server-sent events: the page only listens (it sends
nothing to a belt, and there is no endpoint that would), EventSource
reconnects by itself, and it needs no package beyond Starlette.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import hmac
import html
import logging
import os
import time
from collections.abc import AsyncIterator, Callable, Coroutine
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import FileResponse, HTMLResponse, JSONResponse, Response, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Receive, Scope, Send

from runbelt.belts import valid_name
from runbelt.captures.writers import EXTENSIONS
from runbelt.profile import Profile
from runbelt.web.hub import Hub, dumps

log = logging.getLogger("runbelt.web")

COOKIE = "runbelt_session"
STATIC = Path(str(resources.files("runbelt.web") / "static"))
# The file names a captures folder may list: what the capture readers take.
CAPTURE_EXTENSIONS = frozenset(EXTENSIONS) | {".raw", ".bin"}
HEARTBEAT = 15.0
KEPT_REPORTS = 16
LOGIN_BODY = 4096
# Pages of our own load only our own files; a report is one page with inline images and styles.
CSP = "default-src 'self'; img-src 'self' data:; style-src 'self'; object-src 'none'; frame-ancestors 'none'"
REPORT_CSP = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; frame-ancestors 'none'"


def error_page(status: int, text: str, *, extra: str = "") -> HTMLResponse:
    title = {400: "Bad request", 401: "Login needed", 404: "Not found", 405: "Not allowed",
             422: "Cannot read it", 500: "Server error", 501: "Not available"}.get(status, "Error")
    page = (f"<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
            f"content='width=device-width,initial-scale=1'><title>{status} {title}</title>"
            f"<link rel=stylesheet href='/static/site.css'></head><body><main class=narrow>"
            f"<h1>{status} {title}</h1><p>{html.escape(text)}</p>{extra}"
            f"<p><a href='/'>Overview</a></p></main></body></html>")
    return HTMLResponse(page, status_code=status, headers={"Content-Security-Policy": CSP})


LOGIN_FORM = ("<form method=post action='/login' class=login><label>Token <input type=password name=token "
              "autocomplete=current-password autofocus required></label><button>Log in</button></form>")


@dataclass
class Reports:
    """Recorded sessions: the capture files of one folder and their reports, made once each."""

    folder: Path | None
    profile: Profile | None = None
    cache: dict[tuple[str, int, int], str] = field(default_factory=dict)
    busy: dict[str, asyncio.Lock] = field(default_factory=dict)

    def listed(self) -> dict[str, Path]:
        """The folder's capture files by name; a name from a URL is looked up here, never joined."""
        if self.folder is None:
            return {}
        found = {}
        with contextlib.suppress(OSError):
            for entry in os.scandir(self.folder):
                if entry.is_file() and Path(entry.name).suffix.lower() in CAPTURE_EXTENSIONS:
                    found[entry.name] = Path(entry.path)
        return dict(sorted(found.items()))

    async def report(self, name: str, path: Path) -> str:
        stat = path.stat()
        key = (name, stat.st_mtime_ns, stat.st_size)
        lock = self.busy.setdefault(name, asyncio.Lock())
        async with lock:  # one reader per file: a second request waits for the first's page
            if key not in self.cache:
                for old in [k for k in self.cache if k[0] == name]:
                    del self.cache[old]
                # Reading and drawing take seconds: off the loop, so the live views go on.
                page = await asyncio.to_thread(self._render, name, path)
                while len(self.cache) >= KEPT_REPORTS:  # a report is a few MB of images: keep the newest
                    del self.cache[next(iter(self.cache))]
                self.cache[key] = page
            return self.cache[key]

    def _render(self, name: str, path: Path) -> str:
        from runbelt import analysis
        from runbelt.analysis.measures import Measures
        from runbelt.analysis.report import render

        measures = Measures()
        sessions = analysis.read([path], measures, profile=self.profile)
        return render(measures, title=name, belt_name=sessions[0].belt if sessions else name, profile=self.profile)


class Auth:
    """With a token set, every request but the login page and the style sheet carries it.

    A plain ASGI middleware: the live stream passes through it untouched.
    """

    def __init__(self, app: ASGIApp, token: str | None) -> None:
        self.app = app
        self.token = token
        self.cookie = session_cookie(token) if token else ""

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or self.token is None:
            await self.app(scope, receive, send)
            return
        refused = self.refused(Request(scope))
        if refused is None:
            await self.app(scope, receive, send)
        else:
            await refused(scope, receive, send)

    def refused(self, request: Request) -> Response | None:
        """The error page for a request without the token, None for one that may pass."""
        assert self.token is not None
        if request.url.path in ("/login", "/static/site.css"):
            return None
        header = request.headers.get("authorization")
        if header is not None:
            scheme, _, given = header.partition(" ")
            if scheme.lower() != "bearer" or not given.strip():
                return error_page(400, "The Authorization header must be 'Bearer TOKEN'.")
            if hmac.compare_digest(given.strip().encode(), self.token.encode()):
                return None
            return error_page(401, "That token is not the one this server was given.")
        cookie = request.cookies.get(COOKIE, "")
        if cookie and hmac.compare_digest(cookie.encode(), self.cookie.encode()):
            return None
        return error_page(401, "This view needs its token.", extra=LOGIN_FORM)


def session_cookie(token: str) -> str:
    # The cookie proves the token was given without being the token itself.
    return hmac.new(token.encode(), b"runbelt serve session", hashlib.sha256).hexdigest()


def create_app(hub: Hub, *, token: str | None = None, reports: Reports | None = None,
               sources: list[Callable[[], Coroutine[Any, Any, None]]] | None = None) -> Starlette:
    """The application; `sources` (and the hub's tick) run while it does."""
    reports = reports or Reports(None)

    def page(name: str) -> FileResponse:
        return FileResponse(STATIC / name, media_type="text/html", headers={"Content-Security-Policy": CSP,
                                                                           "Cache-Control": "no-store"})

    async def overview(request: Request) -> Response:
        return page("overview.html")

    async def belt(request: Request) -> Response:
        name = request.path_params["name"]
        if not valid_name(name) or name not in hub.belts:
            return error_page(404, f"There is no belt named {name!r} here.")
        return page("belt.html")

    async def history(request: Request) -> Response:
        name = request.path_params["name"]
        if not valid_name(name) or name not in hub.belts:
            return JSONResponse({"error": "no such belt"}, status_code=404)
        return Response(dumps(hub.history(name)), media_type="application/json")

    async def stream(request: Request) -> Response:
        name = request.query_params.get("belt")
        if name is not None and (not valid_name(name) or name not in hub.belts):
            return error_page(404, "There is no such belt here.")
        client = hub.subscribe(name)

        async def events() -> AsyncIterator[str]:
            try:
                # The first messages at once: the page is complete before the first tick. A belt's
                # history comes after the subscription, so no point falls between the two.
                if name is not None:
                    yield f"data: {dumps(hub.history(name))}\n\n"
                yield f"data: {dumps(hub.overview())}\n\n"
                while True:
                    try:
                        async with asyncio.timeout(HEARTBEAT):
                            message = await client.queue.get()
                    except TimeoutError:
                        yield ": still here\n\n"
                        continue
                    if client.dropped:
                        return
                    yield f"data: {message}\n\n"
            finally:
                hub.unsubscribe(client)

        return StreamingResponse(events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-store", "X-Accel-Buffering": "no"})

    async def sessions(request: Request) -> Response:
        listed = reports.listed()
        if reports.folder is None:
            rows = "<p>No folder of captures was given (<code>--captures DIR</code>).</p>"
        elif not listed:
            rows = "<p>No captures in this folder.</p>"
        else:
            items = []
            for name, path in listed.items():
                with contextlib.suppress(OSError):
                    stat = path.stat()
                    when = time.strftime("%Y-%m-%d %H:%M", time.localtime(stat.st_mtime))
                    items.append(f"<li><a href='/sessions/{html.escape(_quote(name))}'>{html.escape(name)}</a> "
                                 f"<span class=dim>{when}, {stat.st_size // 1024} KiB</span></li>")
            rows = f"<ul class=captures>{''.join(items)}</ul>"
        body = (f"<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
                f"content='width=device-width,initial-scale=1'><title>Recorded sessions</title>"
                f"<link rel=stylesheet href='/static/site.css'></head><body><header><a href='/'>Overview</a>"
                f"<span>Recorded sessions</span></header><main class=narrow><h1>Recorded sessions</h1>"
                f"{rows}</main></body></html>")
        return HTMLResponse(body, headers={"Content-Security-Policy": CSP})

    async def session(request: Request) -> Response:
        name = request.path_params["name"]
        path = reports.listed().get(name)
        if path is None:
            return error_page(404, "There is no such capture in the folder.")
        try:
            text = await reports.report(name, path)
        except ImportError:
            return error_page(501, "Reports need matplotlib: pip install 'runbelt_sdk[plot]'.")
        except Exception as e:  # a capture is outside input: whatever it breaks is told, not thrown
            log.info("report of %s: %r", name, e)
            return error_page(422, f"This capture cannot be read: {e}")
        return HTMLResponse(text, headers={"Content-Security-Policy": REPORT_CSP})

    async def login(request: Request) -> Response:
        if token is None:
            return error_page(404, "This server needs no login.")
        if request.method == "GET":
            return HTMLResponse(_login_page(), headers={"Content-Security-Policy": CSP})
        body = await _limited_body(request)
        if body is None:
            return error_page(400, "That is not a login form.")
        given = parse_qs(body.decode("utf-8", "replace")).get("token", [""])[0]
        if not hmac.compare_digest(given.encode(), token.encode()):
            return error_page(401, "That token is not the one this server was given.", extra=LOGIN_FORM)
        response = Response(status_code=303, headers={"Location": "/"})
        response.set_cookie(COOKIE, session_cookie(token), httponly=True, samesite="strict",
                            secure=request.url.scheme == "https" or
                            request.headers.get("x-forwarded-proto") == "https", path="/")
        return response

    async def not_found(request: Request, exc: Exception) -> Response:
        status = exc.status_code if isinstance(exc, HTTPException) else 500
        if status == 404:
            return error_page(404, "There is nothing at this address.")
        if status == 405:
            return error_page(405, "This address only answers GET.")
        return error_page(status if 400 <= status < 600 else 500, "The request could not be served.")

    async def server_error(request: Request, exc: Exception) -> Response:
        log.exception("serving %s", request.url.path, exc_info=exc)
        return error_page(500, "Something went wrong on the server; it has been logged.")

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        tasks = [asyncio.create_task(hub.run(), name="runbelt serve tick")]
        tasks += [asyncio.create_task(source(), name="runbelt serve source") for source in sources or []]
        try:
            yield
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    routes = [
        Route("/", overview),
        Route("/belt/{name}", belt),
        Route("/api/history/{name}", history),
        Route("/stream", stream),
        Route("/sessions", sessions),
        Route("/sessions/{name}", session),
        Route("/login", login, methods=["GET", "POST"]),
        Mount("/static", StaticFiles(directory=STATIC), name="static"),
    ]
    return Starlette(routes=routes, middleware=[Middleware(Auth, token=token)], lifespan=lifespan,
                     exception_handlers={HTTPException: not_found, Exception: server_error})


def _quote(name: str) -> str:
    from urllib.parse import quote

    return quote(name, safe="")


def _login_page() -> str:
    return ("<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
            "content='width=device-width,initial-scale=1'><title>Log in</title>"
            "<link rel=stylesheet href='/static/site.css'></head><body><main class=narrow>"
            f"<h1>runbelt live view</h1>{LOGIN_FORM}</main></body></html>")


async def _limited_body(request: Request) -> bytes | None:
    if request.headers.get("content-type", "").split(";")[0].strip() != "application/x-www-form-urlencoded":
        return None
    body = b""
    async for chunk in request.stream():
        body += chunk
        if len(body) > LOGIN_BODY:
            return None
    return body
