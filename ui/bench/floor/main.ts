// The floor under the launcher's start-up and memory figures: the interface's own libraries
// (React and its DOM renderer, the router and the query library), set up as the interface sets
// them up, drawing one line of text. tests/bench/run builds it and shows it in the bare web view
// window (tests/bench/webview_baseline.cpp).
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { createElement, StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { createHashRouter, RouterProvider } from 'react-router-dom';

const router = createHashRouter([{ path: '*', element: createElement('p', null, 'orvane') }]);
const queryClient = new QueryClient();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    createElement(StrictMode, null, createElement(QueryClientProvider, { client: queryClient }, createElement(RouterProvider, { router }))),
  );
}
