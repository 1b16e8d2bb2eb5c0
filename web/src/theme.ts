import { theme, type ThemeConfig } from 'antd';

// The page's one theme. The build pre-renders the components' styles with this same object
// (prerender/antdStyles.tsx), so the two must never differ.
export const appTheme: ThemeConfig = {
  algorithm: theme.darkAlgorithm,
  token: { colorPrimary: '#1890ff', borderRadius: 8 },
};
