"""The report of a run: results.md (markdown.py) and one chart per group (chart.py)."""
