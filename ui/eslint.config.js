// The page's lint: the rules of hooks and their dependency lists over the TypeScript sources, directives that no
// longer hold anything back, and commands called only through the typed list.
import tsParser from "@typescript-eslint/parser";
import reactHooks from "eslint-plugin-react-hooks";

export default [
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { parser: tsParser, parserOptions: { ecmaFeatures: { jsx: true } } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              group: ["**/bridge"],
              importNames: ["invoke"],
              message: "Call commands through lib/commands, which types their arguments and answers.",
            },
          ],
        },
      ],
    },
  },
  {
    // The typed call itself, and the bridge's own test.
    files: ["src/lib/commands.ts", "src/bridge.test.ts"],
    rules: { "no-restricted-imports": "off" },
  },
];
