"""The administration in a real browser: headless Chromium driven by playwright-core."""

import subprocess

import pytest

from conftest import ROOT

BROWSER_DIR = ROOT / "tests" / "browser"
ARTIFACTS = ROOT / "tests" / "artifacts" / "browser"


@pytest.fixture(scope="module")
def playwright_installed():
    if not (BROWSER_DIR / "node_modules" / "playwright-core").exists():
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, check=True)


def test_admin_flow_in_chromium(playwright_installed, server_factory):
    server = server_factory()
    result = subprocess.run(
        ["node", "admin_flow.mjs", server.base, "admin", "s3cret", str(ARTIFACTS)],
        cwd=BROWSER_DIR, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr + server.log()
    assert "browser flow passed" in result.stdout
