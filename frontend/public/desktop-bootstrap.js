/* Replaced at run time by the desktop app, which hands the page its action token here. */
